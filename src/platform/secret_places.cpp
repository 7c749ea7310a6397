#include "platform/secret_places.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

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

// Below the cache folder ($XDG_CACHE_HOME, ~/.cache): the accessibility bus's socket of a session
// without a runtime folder, through which the desktop's windows can be read and driven.
constexpr std::string_view kHiddenInCache[] = {"at-spi"};

// Packaged programs (~/.var/app/<id>) whose folder is a secret place when their id holds one of
// these words: password managers, whose agent sockets sign with the learner's keys.
constexpr std::string_view kPackagedSecrets[] = {"bitwarden", "1password", "keepassxc"};
constexpr std::string_view kPackagedEntries[] = {"/.var/app/*bitwarden*/", "/.var/app/*1password*/",
                                                 "/.var/app/*keepassxc*/"};

// The system's own secrets: password hashes, sudo rules, stored network and dial-up passwords,
// private keys of the system's certificates.
constexpr std::string_view kSystemSecrets[] = {
    "/etc/shadow",           "/etc/shadow-",          "/etc/gshadow",
    "/etc/gshadow-",         "/etc/sudoers",          "/etc/sudoers.d",
    "/etc/security/opasswd", "/etc/ssl/private",      "/etc/NetworkManager/system-connections",
    "/etc/wpa_supplicant",   "/etc/ppp/chap-secrets", "/etc/ppp/pap-secrets"};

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

bool is_packaged_secret(std::string_view id) {
    const std::string lower = utf8::ascii_lower(std::string(id));
    return std::any_of(
        std::begin(kPackagedSecrets), std::end(kPackagedSecrets),
        [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The packaged password managers' folders that exist (one listing of ~/.var/app).
std::vector<fs::path> packaged_secrets(const fs::path &home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(home / ".var/app", ec), end; !ec && it != end; it.increment(ec))
        if (is_packaged_secret(it->path().filename().string()))
            out.push_back(it->path());
    return out;
}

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
    const std::set<fs::path> caches{form(home / ".cache"),
                                    form(env_folder("XDG_CACHE_HOME", home / ".cache"))};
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
    for (const auto &c : caches)
        add(c, kHiddenInCache, Kind::Secret);
    for (auto &app : packaged_secrets(home))
        out.push_back({form(app), Kind::Secret});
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
    add("/.cache/", kHiddenInCache);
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
    // A packaged password manager's folder, made yet or not.
    for (const auto &form : forms)
        for (const fs::path &home : {clean(paths::home_dir()), resolved(paths::home_dir())}) {
            const fs::path rel = form.lexically_relative(home);
            auto part = rel.begin();
            if (rel.empty() || *part != ".var" || ++part == rel.end() || *part != "app" ||
                ++part == rel.end() || !is_packaged_secret(part->string()))
                continue;
            return Place{home / ".var/app" / *part, Kind::Secret};
        }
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
    // A packaged password manager, by a word of its id.
    constexpr std::string_view kApps = "/.var/app/";
    for (auto at = p.find(kApps); at != std::string_view::npos; at = p.find(kApps, at + 1)) {
        std::string_view id = p.substr(at + kApps.size());
        id = id.substr(0, id.find('/'));
        for (std::size_t i = 0; i < std::size(kPackagedSecrets); ++i)
            if (id.find(kPackagedSecrets[i]) != std::string_view::npos)
                return kPackagedEntries[i];
    }
    return std::nullopt;
}

std::vector<fs::path> system_secrets() {
    std::vector<fs::path> out;
    struct stat st {};
    for (const std::string_view place : kSystemSecrets)
        if (const std::string p(place); ::lstat(p.c_str(), &st) == 0)
            out.push_back(resolved(p));
    // The host's private keys (their public halves stay).
    std::error_code ec;
    for (fs::directory_iterator it("/etc/ssh", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("ssh_host_") && name.ends_with("_key"))
            out.push_back(it->path());
    }
    return out;
}

// ---- what runs unattended reaches ------------------------------------------------------------

namespace {

// A tool folder where commands are looked up, and the version managers' roots (a variable naming
// the root, its place below the home otherwise) whose shims or links it leads into.
struct ToolPlace {
    std::string_view folder;
    std::array<std::pair<std::string_view, std::string_view>, 2> roots;
    bool on_path; // one of the user tool folders the connectors' search path holds
};

constexpr ToolPlace kToolPlaces[] = {
    {".local/bin", {}, true},
    {".cargo/bin", {{{"CARGO_HOME", ".cargo"}, {"RUSTUP_HOME", ".rustup"}}}, true},
    {".volta/bin", {{{"VOLTA_HOME", ".volta"}, {}}}, true},
    {".asdf/shims", {{{"ASDF_DATA_DIR", ".asdf"}, {"ASDF_DIR", ".asdf"}}}, true},
    {".bun/bin", {{{"BUN_INSTALL", ".bun"}, {}}}, true},
    {".nvm/current/bin", {{{"NVM_DIR", ".nvm"}, {}}}, true},
    {".local/share/fnm/aliases/default/bin", {{{"FNM_DIR", ".local/share/fnm"}, {}}}, true},
    {".pyenv/shims", {{{"PYENV_ROOT", ".pyenv"}, {}}}, false},
    {".rbenv/shims", {{{"RBENV_ROOT", ".rbenv"}, {}}}, false},
    {".nodenv/shims", {{{"NODENV_ROOT", ".nodenv"}, {}}}, false},
    {".deno/bin", {{{"DENO_INSTALL", ".deno"}, {}}}, false},
};

// The media folders user-dirs.dirs may name, with their English names.
constexpr std::pair<std::string_view, std::string_view> kMediaFolders[] = {
    {"XDG_VIDEOS_DIR", "Videos"}, {"XDG_MUSIC_DIR", "Music"}, {"XDG_PICTURES_DIR", "Pictures"}};

bool dot_name(const fs::path &part) {
    const std::string name = part.string();
    return name.size() > 1 && name[0] == '.' && name != "..";
}

// No part of `p` below `base` begins with a dot.
bool no_dot_below(const fs::path &p, const fs::path &base) {
    const fs::path rel = p.lexically_relative(base);
    return std::none_of(rel.begin(), rel.end(), dot_name);
}

// The media folders as user-dirs.dirs names them ("$HOME/..." or an absolute path), the English
// name for one it does not name.
std::vector<fs::path> media_folders(const fs::path &home) {
    std::map<std::string, fs::path, std::less<>> named;
    for (const auto &[key, english] : kMediaFolders)
        named.emplace(key, home / std::string(english));
    std::ifstream in(env_folder("XDG_CONFIG_HOME", home / ".config") / "user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
        const std::string_view text = utf8::trim(line);
        const auto eq = text.find('=');
        if (text.empty() || text[0] == '#' || eq == std::string_view::npos)
            continue;
        const auto it = named.find(utf8::trim(text.substr(0, eq)));
        std::string_view value = utf8::trim(text.substr(eq + 1));
        if (it == named.end())
            continue;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.starts_with("$HOME") && (value.size() == 5 || value[5] == '/'))
            it->second = fs::path(home.string() + std::string(value.substr(5)));
        else if (value.starts_with("/"))
            it->second = fs::path(std::string(value));
    }
    std::vector<fs::path> out;
    for (const auto &[key, english] : kMediaFolders)
        out.push_back(named.find(key)->second);
    return out;
}

std::filesystem::path root_of(std::string_view variable, std::string_view place,
                              const fs::path &home) {
    if (const char *v = std::getenv(std::string(variable).c_str()); v && *v == '/')
        return fs::path(v);
    return home / std::string(place);
}

std::vector<fs::path> private_places() {
    std::vector<fs::path> out{"/tmp", "/dev", "/proc", "/run/user"};
    if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        out.push_back(clean(run));
        out.push_back(resolved(run));
    }
    return out;
}

std::vector<fs::path> forms_of(const fs::path &path) {
    std::error_code ec;
    fs::path absolute = path;
    if (absolute.is_relative())
        absolute = fs::current_path(ec) / absolute;
    return {clean(absolute), resolved(absolute)};
}

} // namespace

fs::path shell_folder(bool approved) {
    std::string name(approved ? kApprovedShellFolder : kShellFolder);
    if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/')
        return fs::path(run) / name;
    const char *tmp = std::getenv("TMPDIR");
    const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
    return base / (name + "-" + std::to_string(::geteuid()));
}

std::vector<fs::path> tool_folders(const fs::path &home) {
    std::vector<fs::path> out;
    for (const auto &t : kToolPlaces)
        if (t.on_path)
            out.push_back(home / std::string(t.folder));
    return out;
}

std::vector<Seen> seen_unattended(Sight sight) {
    const fs::path written_home = clean(paths::home_dir());
    const fs::path home = resolved(paths::home_dir());
    std::vector<Seen> out;
    struct Rules {
        bool hidden_ok = false; // may be, or lead into, a hidden entry of the home
        bool secret_ok = false; // may lie inside a secret place
    };
    const auto add = [&](const fs::path &place, Rules rules) {
        const fs::path as_written = clean(place);
        fs::path rel = as_written.lexically_relative(written_home);
        if (rel.empty() || *rel.begin() == "..")
            rel = as_written.lexically_relative(home);
        if (rel.empty() || rel == "." || *rel.begin() == "..")
            return; // not below the home: there with the system, or not at all
        const fs::path from = resolved(place);
        std::error_code ec;
        if (!fs::is_directory(from, ec) || at_or_inside(home, from))
            return;
        const fs::path at = home / rel;
        if (!rules.hidden_ok &&
            (!no_dot_below(at, home) || (at_or_inside(from, home) && !no_dot_below(from, home))))
            return;
        if (!rules.secret_ok)
            for (const fs::path &p : {at, from})
                if (auto s = containing(p); s && s->kind == Kind::Secret)
                    return;
        out.push_back({at, from});
    };
    if (sight == Sight::MediaAndTools) {
        for (const auto &media : media_folders(written_home))
            add(media, {});
        add(paths::exports_dir(), {.hidden_ok = true, .secret_ok = true});
    }
    for (const auto &t : kToolPlaces) {
        std::error_code ec;
        if (!fs::is_directory(written_home / std::string(t.folder), ec))
            continue;
        bool rooted = false;
        for (const auto &[variable, place] : t.roots)
            if (!variable.empty()) {
                const fs::path root = root_of(variable, place, written_home);
                if (fs::is_directory(root, ec) &&
                    std::none_of(out.begin(), out.end(),
                                 [&](const Seen &s) { return s.from == resolved(root); })) {
                    add(root, {.hidden_ok = true});
                    rooted = true;
                }
            }
        if (!rooted)
            add(written_home / std::string(t.folder), {.hidden_ok = true});
    }
    return out;
}

bool unattended_may_read(const fs::path &path) {
    const fs::path written_home = clean(paths::home_dir());
    const fs::path home = resolved(paths::home_dir());
    std::vector<fs::path> allowed;
    for (const fs::path &shell : forms_of(shell_folder(false)))
        allowed.push_back(shell);
    for (const auto &s : seen_unattended(Sight::MediaAndTools)) {
        allowed.push_back(s.at);
        allowed.push_back(s.from);
        allowed.push_back(written_home / s.at.lexically_relative(home));
    }
    const auto privates = private_places();
    const auto readable = [&](const fs::path &form) {
        for (const auto &base : allowed)
            if (at_or_inside(form, base))
                return no_dot_below(form, base);
        for (const auto &closed : {written_home, home})
            if (at_or_inside(form, closed))
                return false;
        if (std::any_of(privates.begin(), privates.end(),
                        [&](const fs::path &p) { return at_or_inside(form, p); }))
            return false;
        return no_dot_below(form, "/");
    };
    const auto forms = forms_of(path);
    return std::all_of(forms.begin(), forms.end(), readable);
}

bool unattended_may_write(const fs::path &path) {
    const auto shells = forms_of(shell_folder(false));
    const auto writable = [&](const fs::path &form) {
        return std::any_of(shells.begin(), shells.end(), [&](const fs::path &shell) {
            return form != shell && at_or_inside(form, shell) && no_dot_below(form, shell);
        });
    };
    const auto forms = forms_of(path);
    return std::all_of(forms.begin(), forms.end(), writable);
}

} // namespace lumora::secret_places
