#include "platform/secret_places.hpp"

#include <cstdlib>
#include <set>
#include <system_error>

#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace lumora::secret_places {

namespace fs = std::filesystem;

namespace {

// Below the home folder.
constexpr std::string_view kHiddenInHome[] = {
    // Keys, password stores, credentials of network, database and mail programs, the display's
    // and the session manager's cookies, password managers' agent sockets.
    ".ssh", ".gnupg", ".password-store", ".netrc", ".git-credentials", ".pki", ".authinfo",
    ".authinfo.gpg", ".fetchmailrc", ".msmtprc", ".mbsyncrc", ".offlineimaprc", ".mutt", ".muttrc",
    ".pgpass", ".my.cnf", ".Xauthority", ".ICEauthority", ".1password", ".bitwarden-ssh-agent.sock",
    // Browser, mail and chat profiles, the packaged ones included, and file transfer accounts.
    ".mozilla", ".thunderbird", ".icedove", ".purple", ".filezilla", ".var/app/org.mozilla.firefox",
    ".var/app/org.mozilla.Thunderbird", ".var/app/com.google.Chrome",
    ".var/app/org.chromium.Chromium", ".var/app/com.brave.Browser", ".var/app/com.microsoft.Edge",
    "snap/firefox", "snap/chromium", "snap/thunderbird",
    // Cloud and cluster credentials (several also name programs their tools run).
    ".aws", ".azure", ".kube", ".docker", ".oci", ".terraform.d", ".s3cfg", ".boto", ".vault-token",
    // Package registries.
    ".pypirc", ".gem/credentials", ".cargo/credentials", ".cargo/credentials.toml",
    ".m2/settings.xml", ".m2/settings-security.xml", ".gradle/gradle.properties",
    ".composer/auth.json", ".nuget/NuGet/NuGet.Config"};

// Below the configuration folder ($XDG_CONFIG_HOME, ~/.config).
constexpr std::string_view kHiddenInConfig[] = {
    // Credentials of code hosts, clouds and remote storage.
    "gh", "hub", "gcloud", "doctl", "hcloud", "rclone", "git/credentials", "composer/auth.json",
    "containers/auth.json", "filezilla",
    // Browser and mail profiles, password managers.
    "google-chrome", "google-chrome-beta", "chromium", "BraveSoftware", "vivaldi", "opera",
    "microsoft-edge", "evolution", "aerc", "gopass", "keepassxc", "Bitwarden", "1Password"};

// Below the data folder ($XDG_DATA_HOME, ~/.local/share).
constexpr std::string_view kHiddenInData[] = {"keyrings", "kwalletd", "evolution", "gopass"};

// Start-up files: what a shell, a session, the desktop, an editor or a package manager runs or
// reads when the learner next uses them.
constexpr std::string_view kReadOnlyInHome[] = {
    ".bashrc",          ".bash_profile", ".bash_login", ".bash_logout", ".bash_aliases",
    ".bashrc.d",        ".profile",      ".zshrc",      ".zshenv",      ".zprofile",
    ".zlogin",          ".zlogout",      ".oh-my-zsh",  ".kshrc",       ".mkshrc",
    ".cshrc",           ".tcshrc",       ".login",      ".logout",      ".yashrc",
    ".xonshrc",         ".elvish",       ".inputrc",    ".xinitrc",     ".xsession",
    ".xsessionrc",      ".xprofile",     ".xserverrc",  ".Xresources",  ".Xdefaults",
    ".pam_environment", ".npmrc",        ".yarnrc",     ".yarnrc.yml",  ".gitconfig",
    ".vimrc",           ".gvimrc",       ".exrc",       ".vim",         ".tmux.conf",
    ".emacs",           "bin",           ".local/bin"};

constexpr std::string_view kReadOnlyInConfig[] = {
    // Shells, session and desktop start-up, user services, file associations.
    "fish", "nushell", "elvish", "xonsh", "powershell", "autostart", "autostart-scripts",
    "environment.d", "systemd", "mimeapps.list", "plasma-workspace",
    // Settings that name programs to run: git's, pip's, editors', window managers'.
    "git", "pip", "nvim", "tmux", "i3", "sway", "hypr", "openbox", "labwc"};

// User services have a second home here, on systemd's unit path.
constexpr std::string_view kReadOnlyInData[] = {"applications", "dbus-1", "systemd"};

// Places outside any home, or in every folder, that only a lexical look can name: the system's
// password files, another process's environment, a repository's hooks, the launch agents of the
// other desktop system.
constexpr std::string_view kAnywhere[] = {"/library/launchagents/",
                                          "/library/launchdaemons/",
                                          "/.git/hooks/",
                                          "/environ",
                                          "/etc/shadow",
                                          "/etc/gshadow",
                                          "/etc/sudoers",
                                          "/etc/sudoers.d/"};

// `p` without a trailing empty part, "." and ".." taken lexically.
fs::path clean(const fs::path &p) {
    fs::path out = p.lexically_normal();
    if (out.has_relative_path() && out.filename().empty())
        out = out.parent_path();
    return out;
}

// The path as the kernel will see it: links of its existing part resolved.
fs::path resolved(const fs::path &p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? clean(p) : clean(out);
}

fs::path env_folder(const char *name, const fs::path &fallback) {
    const char *v = std::getenv(name);
    return v && *v == '/' ? fs::path(v) : fallback;
}

// The places with each path put in one form (as written or resolved).
std::vector<Place> collect(fs::path (*form)(const fs::path &)) {
    std::vector<Place> out;
    const fs::path home = form(paths::home_dir());
    const auto add = [&](const fs::path &base, const auto &names, Kind kind) {
        for (const std::string_view name : names)
            out.push_back({form(base / std::string(name)), kind});
    };
    // Both the XDG folders and their usual places, when they differ: programs disagree on which
    // they read.
    const std::set<fs::path> configs{form(home / ".config"),
                                     form(env_folder("XDG_CONFIG_HOME", home / ".config"))};
    const std::set<fs::path> datas{form(home / ".local/share"),
                                   form(env_folder("XDG_DATA_HOME", home / ".local/share"))};
    add(home, kHiddenInHome, Kind::Secret);
    add(home, kReadOnlyInHome, Kind::StartUp);
    for (const auto &c : configs) {
        add(c, kHiddenInConfig, Kind::Secret);
        add(c, kReadOnlyInConfig, Kind::StartUp);
    }
    for (const auto &d : datas) {
        add(d, kHiddenInData, Kind::Secret);
        add(d, kReadOnlyInData, Kind::StartUp);
    }
    // This program's own folders: its settings, its data (the tool permissions among them), its
    // caches and its log.
    for (const fs::path &own : {paths::app_data_dir(), paths::cache_dir(), paths::user_config_dir(),
                                paths::user_cache_dir(), paths::log_dir().parent_path()})
        out.push_back({form(own), Kind::Secret});
    if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/')
        if (fs::path r = form(run); r != "/" && r != home)
            out.push_back({std::move(r), Kind::Secret});
    return out;
}

// `p` is `dir` or lies inside it.
bool at_or_inside(const fs::path &p, const fs::path &dir) {
    auto b = p.begin();
    for (auto a = dir.begin(); a != dir.end(); ++a, ++b)
        if (b == p.end() || *a != *b)
            return false;
    return true;
}

std::vector<std::string> build_lexical() {
    std::vector<std::string> out;
    const auto both = [&](std::string_view prefix, std::string_view name) {
        const std::string e = utf8::ascii_lower(std::string(prefix) + std::string(name));
        out.push_back(e + "/");
        out.push_back(e);
    };
    const auto add = [&](std::string_view prefix, const auto &names) {
        for (const std::string_view name : names)
            if (prefix != "/" || name.starts_with(".") || name.find('/') != std::string::npos)
                both(prefix, name);
    };
    add("/", kHiddenInHome);
    add("/", kReadOnlyInHome);
    add("/.config/", kHiddenInConfig);
    add("/.config/", kReadOnlyInConfig);
    add("/.local/share/", kHiddenInData);
    add("/.local/share/", kReadOnlyInData);
    // The own folders by the names they have below any home.
    const fs::path home = paths::home_dir();
    for (const fs::path &own : {paths::user_config_dir(), paths::user_cache_dir()})
        out.push_back(utf8::ascii_lower("/" + own.lexically_relative(home).string() + "/"));
    out.push_back(std::string("/") + paths::kAppIdentifier + "/");
    for (const std::string_view e : kAnywhere)
        out.emplace_back(e);
    return out;
}

} // namespace

std::vector<Place> places() { return collect(resolved); }

std::optional<Place> containing(const fs::path &path) {
    std::error_code ec;
    fs::path absolute = path;
    if (absolute.is_relative())
        absolute = fs::current_path(ec) / absolute;
    const fs::path forms[] = {clean(absolute), resolved(absolute)};
    auto all = collect(clean);
    auto real = collect(resolved);
    all.insert(all.end(), std::make_move_iterator(real.begin()),
               std::make_move_iterator(real.end()));
    // A secret inside a start-up place (git's credentials in git's settings) is a secret.
    std::optional<Place> found;
    for (const auto &form : forms)
        for (const auto &place : all)
            if (at_or_inside(form, place.path)) {
                if (place.kind == Kind::Secret)
                    return place;
                if (!found)
                    found = place;
            }
    return found;
}

const std::vector<std::string> &lexical_entries() {
    static const std::vector<std::string> entries = build_lexical();
    return entries;
}

std::optional<std::string_view> lexical_entry(std::string_view p) {
    for (const std::string &entry : lexical_entries()) {
        const bool hit =
            entry.back() == '/' ? p.find(entry) != std::string_view::npos : p.ends_with(entry);
        if (hit)
            return entry;
    }
    return std::nullopt;
}

} // namespace lumora::secret_places
