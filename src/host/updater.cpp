/*
 * Finds a newer release and puts it in the place of the install folder. The check and the install
 * each fetch the manifest, compare versions and test whether the folder can be replaced, so an
 * install does not depend on an earlier check. An install then downloads into a staging folder
 * beside the target, verifies the signature, matches the signed version and file name, unpacks,
 * looks for the bundle marker and swaps the folders by renaming. Until that swap the installed
 * folder is not touched.
 */
#include "host/updater.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/minisign.hpp"
#include "base/paths.hpp"
#include "base/private_temp_dir.hpp"
#include "cloud/cloud_config.hpp"
#include "http/client.hpp"
#include "platform/process.hpp"

#ifndef LUMORA_UPDATE_PUBLIC_KEY
#error "LUMORA_UPDATE_PUBLIC_KEY is set by the build"
#endif

namespace lumora::updater {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Starts with a space because it is appended to a finished sentence.
constexpr std::string_view kNothingInstalled = " Nothing was installed.";
constexpr std::uint64_t kProgressStep = 512 * 1024;
// Used both to create staging folders and to recognise abandoned ones, so the two must stay the
// same.
constexpr std::string_view kStagingPrefix = ".lumora-update-";

// ---- versions ----------------------------------------------------------------------------------

struct Version {
    // Major, minor and patch, compared in this order.
    std::uint64_t core[3]{};
    // The dot-separated pre-release identifiers; empty for a release.
    std::vector<std::string> pre;
};

// Digits without a leading zero: "0" and "10" pass, "01" and the empty text do not.
bool is_number(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos &&
           (s.size() == 1 || s[0] != '0');
}

// Empty pieces are kept, so "1.2." gives "1", "2" and "", and the callers can refuse the empty
// one. The result has at least one piece. For the last piece the count passed to substr is far too
// large, which substr cuts to the end of the text.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = s.find(sep, start);
        out.emplace_back(s.substr(start, end - start));
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

bool is_identifier(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// Reads "1.2.3-rc.1+build.5" as core 1, 2, 3 and pre-release "rc", "1"; the build part is checked
// and then dropped. The plus is looked for first because build data may itself contain a hyphen,
// as in "1.2.3+a-b". The first hyphen left then starts the pre-release, which may hold further
// ones.
std::optional<Version> parse_version(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (const auto &id : split(text.substr(plus + 1), '.'))
            if (!is_identifier(id))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        // An identifier made of digits alone may not have a leading zero, so "rc.01" is refused.
        // compare_identifiers depends on this.
        for (const auto &id : v.pre)
            if (!is_identifier(id) ||
                (id.find_first_not_of("0123456789") == std::string::npos && !is_number(id)))
                return std::nullopt;
        text = text.substr(0, dash);
    }
    auto parts = split(text, '.');
    if (parts.size() != 3)
        return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        // Eighteen digits fit in 64 bits, so stoull below cannot overflow and throw.
        if (!is_number(parts[i]) || parts[i].size() > 18)
            return std::nullopt;
        v.core[i] = std::stoull(parts[i]);
    }
    return v;
}

// Numbers are compared by length and then as text, which works for any number of digits: "9" comes
// before "10" because it is shorter. A number comes before an identifier with letters, and two of
// the latter compare by character code.
int compare_identifiers(const std::string &a, const std::string &b) {
    const bool an = a.find_first_not_of("0123456789") == std::string::npos;
    const bool bn = b.find_first_not_of("0123456789") == std::string::npos;
    if (an && bn) {
        if (a.size() != b.size()) // no leading zeros, so the longer number is the larger
            return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
    }
    if (an != bn)
        return an ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

// ---- the manifest ------------------------------------------------------------------------------

struct Manifest {
    std::string version;
    std::string notes;
    std::string date;
    // Set together with the signature or not at all. None means that the manifest lists no package
    // for this platform, and the install reads the signature once it has seen that there is an
    // address.
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// An install fetches the manifest through the same code, so its errors can carry this prefix too.
[[noreturn]] void check_failed(const std::string &why) {
    throw Error("Update check failed: " + why);
}

// A null counts as missing, and a missing optional field becomes an empty text. A value of another
// type is an error even for an optional field.
std::string text_field(const json &obj, const char *key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        if (required)
            check_failed(fmt::format("the manifest has no \"{}\"", key));
        return {};
    }
    if (!it->is_string())
        check_failed(fmt::format("the manifest's \"{}\" is not a text", key));
    return it->get<std::string>();
}

Manifest fetch_manifest(const Config &config) {
    http::Request req;
    req.url = config.endpoint + std::string(kManifestPath);
    req.timeouts = {std::chrono::seconds(10), std::chrono::seconds(30)};
    // Bounds the body, which is held in memory as a whole before it is parsed.
    req.max_body_bytes = kMaxManifestBytes;
    req.max_redirects = 3;
    http::Response res;
    try {
        res = http::perform(req);
    } catch (const http::TransportError &e) {
        check_failed(e.what());
    }
    if (!res.success())
        check_failed("the update server answered " + http::status_text(res.status));
    json doc;
    try {
        doc = json_strict::parse(res.body);
    } catch (const std::exception &e) {
        check_failed(std::string("the manifest is not valid JSON: ") + e.what());
    }
    if (!doc.is_object())
        check_failed("the manifest is not a JSON object");
    Manifest m;
    m.version = text_field(doc, "version", true);
    // Checked here so that the later comparison can only fail because of the running program's own
    // version.
    if (!parse_version(m.version))
        check_failed(
            fmt::format("the manifest's version \"{}\" is not a version number", m.version));
    m.notes = text_field(doc, "notes", false);
    m.date = text_field(doc, "pub_date", false);
    auto platforms = doc.find("platforms");
    if (platforms != doc.end() && !platforms->is_object())
        check_failed("the manifest's \"platforms\" is not an object");
    if (platforms != doc.end()) {
        // A platform that is not listed is no error: the address stays empty and the callers
        // decide what to say. An entry that is present must be complete.
        if (auto entry = platforms->find(config.platform); entry != platforms->end()) {
            if (!entry->is_object())
                check_failed(
                    fmt::format("the manifest's \"{}\" is not an object", config.platform));
            m.url = text_field(*entry, "url", true);
            m.signature = text_field(*entry, "signature", true);
        }
    }
    return m;
}

// ---- where the program lives -------------------------------------------------------------------

bool under(const fs::path &path, std::string_view folder) {
    // The added slash makes the match end at a folder name: "/usr" covers "/usr/lib" but not
    // "/usrdata".
    const std::string p = path.string();
    return p == folder || p.starts_with(std::string(folder) + "/");
}

// Folders only package managers and image formats fill.
bool in_system_tree(const fs::path &path) {
    // "/usr/lib/x" counts as system, while "/usr/local/x" does not, since local installations
    // belong there.
    if (under(path, "/usr"))
        return !under(path, "/usr/local");
    for (std::string_view f : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/snap", "/nix", "/gnu",
                               "/var/lib/flatpak", "/app"})
        if (under(path, f))
            return true;
    return false;
}

// Asks dpkg whether a package owns this path. A missing dpkg-query or an exception counts as no,
// so on systems without dpkg the answer rests on the other tests of not_installable_reason.
bool dpkg_knows(const fs::path &path) {
    auto dpkg = process::find_on_path("dpkg-query");
    if (!dpkg)
        return false;
    try {
        return process::capture(
                   dpkg->string(), {"-S", path.string()},
                   {.time_limit = process::fixed(std::chrono::seconds(10)), .stop = {}})
            .success();
    } catch (const std::exception &) {
        return false;
    }
}

// ---- the package -------------------------------------------------------------------------------

std::string file_name_of(const std::string &url) {
    std::string_view u = url;
    // The query and fragment go first, because they may contain slashes: "a/pkg.tar.gz?from=b/c"
    // must give "pkg.tar.gz".
    u = u.substr(0, u.find_first_of("?#"));
    auto slash = u.rfind('/');
    return std::string(slash == std::string_view::npos ? u : u.substr(slash + 1));
}

// The trusted comment's "key:value" words.
std::optional<std::string> comment_word(const std::string &comment, std::string_view key) {
    // For the key "version", the word "version:1.4.0" gives "1.4.0". If a key occurs twice the
    // last one counts, and a value cannot contain a space.
    std::optional<std::string> found;
    for (const auto &word : split(comment, ' '))
        if (word.starts_with(std::string(key) + ":"))
            found = word.substr(key.size() + 1);
    return found;
}

// Streams the body to the file piece by piece, so the package is not held in memory. Errors are
// thrown without the closing sentence, which download_and_install adds.
void download(const std::string &url, const fs::path &to, const Progress &progress) {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out)
        throw Error("cannot write " + to.string());
    // A total of 0 means that the length is unknown: progress is then reported with 0, and the
    // length check at the end is skipped.
    std::uint64_t total = 0, received = 0, reported = 0;
    http::Request req;
    req.url = url;
    req.max_body_bytes = kMaxPackageBytes;
    req.max_redirects = 5;
    // No total limit fits a download of any size; a stalled server still ends it.
    req.timeouts = {std::chrono::seconds(15), std::chrono::milliseconds(0),
                    std::chrono::seconds(30), 1};
    req.on_response = [&](int status, const http::Headers &headers) {
        if (status < 200 || status > 299)
            throw Error("the update server answered " + http::status_text(status));
        // Header names are compared without regard to case, as HTTP requires. A value that is not
        // a number reads as 0, the unknown length.
        for (const auto &[name, value] : headers)
            if (strcasecmp(name.c_str(), "Content-Length") == 0)
                total = std::strtoull(value.c_str(), nullptr, 10);
        return true;
    };
    req.on_body = [&](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        received += piece.size();
        // Reports only after another 512 KiB has arrived; with pieces of 16 KiB that is every 32nd
        // piece.
        if (progress && received - reported >= kProgressStep) {
            reported = received;
            progress(received, total);
        }
        return static_cast<bool>(out);
    };
    auto res = http::perform(req);
    if (!res.success())
        throw Error("the update server answered " + http::status_text(res.status));
    // Closing writes out what the stream still buffers, so a full disk may show only now. The
    // state is therefore tested after the close.
    out.close();
    if (!out)
        throw Error("cannot write " + to.string());
    if (total && received != total)
        throw Error(fmt::format("the package ended after {} of its {} bytes", received, total));
    // The last report is made whatever the step, so that the receiver sees the final count.
    if (progress)
        progress(received, total);
}

// The deleters let the archive handles be freed on every way out of unpack, including its many
// throws.
struct ReadFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(struct archive *a) const { archive_write_free(a); }
};

// Used for entry names and link targets alike. Only a whole ".." part is refused: "a..b" passes,
// "a/../b" does not. A link target such as "../lib/x" is refused even where it would still end
// inside the package.
bool safe_relative(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
        return false;
    for (const auto &part : split(name, '/'))
        if (part == "..")
            return false;
    return true;
}

// Plain files, folders and links that stay inside, with no permission beyond rwxr-xr-x: a signed
// package is still unpacked as if it could be wrong.
void unpack(const fs::path &package, const fs::path &dest) {
    std::unique_ptr<struct archive, ReadFree> in(archive_read_new());
    std::unique_ptr<struct archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out)
        throw Error("out of memory");
    // Only gzip and tar are enabled, so another format fails instead of reaching more of the
    // library's readers.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Names are checked here and then made absolute below `dest`, so the writer's own refusal of
    // absolute names cannot be asked for.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const auto fail = [](struct archive *a) {
        const char *s = archive_error_string(a);
        throw Error(s ? s : "archive error");
    };
    if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
        fail(in.get());
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    archive_entry *e = nullptr;
    for (;;) {
        int rc = archive_read_next_header(in.get(), &e);
        if (rc == ARCHIVE_EOF)
            break;
        // In libarchive failures are numbered below ARCHIVE_WARN, so plain warnings pass here and
        // in the same tests below.
        if (rc < ARCHIVE_WARN)
            fail(in.get());
        // Copied, because the entry's own path is replaced further down while messages and checks
        // still need the name.
        const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        const auto type = archive_entry_filetype(e);
        if (++entries > kMaxPackageEntries)
            throw Error(fmt::format("more than {} entries", kMaxPackageEntries));
        if (!safe_relative(name))
            throw Error("unsafe name " + name);
        // A hard link can carry the type of a plain file, so it has to be tested by its own field.
        if (archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
            throw Error(name + " is neither a file, a folder nor a link");
        if (type == AE_IFLNK) {
            const char *target = archive_entry_symlink(e);
            if (!target || !safe_relative(target))
                throw Error(name + " links outside the package");
        }
        // Adds up the declared sizes, so the limit stops the run before the entry that would pass
        // it is written. A missing or negative size adds nothing.
        bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
        if (bytes > kMaxUnpackedBytes)
            throw Error(fmt::format("it unpacks to more than {} bytes", kMaxUnpackedBytes));
        // Drops the set-id and sticky bits and write access for group and others: 04777 becomes
        // 0755, and 0664 becomes 0644.
        archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        archive_entry_set_pathname(e, (dest / name).c_str());
        if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
            fail(out.get());
        if (type == AE_IFREG) {
            const void *buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            // Here the end-of-file code means the end of this entry's data; any other end of the
            // loop is a read error.
            while ((rc = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK)
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                    fail(out.get());
            if (rc != ARCHIVE_EOF)
                fail(in.get());
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            fail(out.get());
    }
    // Closing applies what the writer put off, such as the times of folders, so this can fail too
    // and is checked.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        fail(out.get());
}

// A run cut off (the program killed mid-download) leaves its private folder beside the install
// folder; none is in use once no process holds it.
void remove_abandoned_staging(const fs::path &parent) {
    // Errors go into this code and are not looked at: a leftover that cannot be removed must not
    // stop the update.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(parent, ec)) {
        const auto name = e.path().filename().string();
        // The name must be the prefix plus exactly six characters, so a folder called
        // ".lumora-update-old" is left alone. Links are skipped, and so is a folder that a process
        // still holds, such as that of another running update.
        if (name.starts_with(kStagingPrefix) && name.size() == kStagingPrefix.size() + 6 &&
            e.is_directory(ec) && !e.is_symlink(ec) && !private_temp_dir_held(e.path()))
            fs::remove_all(e.path(), ec);
    }
}

// Moves `fresh` to `target`, the old folder aside to `aside` first and back when the move fails.
void swap_in(const fs::path &fresh, const fs::path &target, const fs::path &aside) {
    // Renaming works only within one file system, so all three paths must lie on the same one; the
    // staging folder beside the target provides for that.
    std::error_code ec;
    fs::rename(target, aside, ec);
    if (ec)
        throw Error("cannot move the installed folder aside: " + ec.message());
    fs::rename(fresh, target, ec);
    if (ec) {
        // The way back has its own error code, so that the message below still tells why the new
        // folder could not be moved.
        std::error_code back;
        fs::rename(aside, target, back);
        throw Error("cannot move the new folder into place: " + ec.message());
    }
}

// The result is looked up under the manifest's "platforms", so these texts must match its keys
// exactly.
std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

} // namespace

// Negative, zero or positive as a is older than, equal to or newer than b; none if either is not a
// version. 1.10.0 is newer than 1.9.0, since the parts compare as numbers, and versions differing
// only in build data are equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb)
        return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (va->core[i] != vb->core[i])
            return va->core[i] < vb->core[i] ? -1 : 1;
    // A pre-release comes before its release.
    if (va->pre.empty() || vb->pre.empty())
        return va->pre.empty() == vb->pre.empty() ? 0 : va->pre.empty() ? 1 : -1;
    // The first differing identifier decides. If all shared ones are equal, the shorter list is
    // older: "rc" comes before "rc.1".
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
        if (int c = compare_identifiers(va->pre[i], vb->pre[i]))
            return c;
    return va->pre.size() == vb->pre.size() ? 0 : va->pre.size() < vb->pre.size() ? -1 : 1;
}

Config default_config() {
    Config c;
    c.endpoint =
        cloud_config::norvane_proxy_base().value_or(std::string(cloud_config::kDefaultProxyUrl));
    c.public_key = LUMORA_UPDATE_PUBLIC_KEY;
    c.current_version = LUMORA_VERSION;
    // The folder of the running executable is what an update replaces as a whole.
    c.install_dir = paths::executable_dir();
    c.platform = platform_key();
    return c;
}

std::optional<std::string> not_installable_reason(const fs::path &folder) {
    std::error_code ec;
    // Links are resolved first, so a link in a home folder that leads into /usr/lib is recognised
    // as a system folder. If that fails, the path is judged as given.
    fs::path dir = fs::weakly_canonical(folder, ec);
    if (ec)
        dir = folder;
    if (in_system_tree(dir) || dpkg_knows(dir))
        return std::string(kPackageManagerText);
    if (!fs::is_regular_file(dir / kBundleMarker, ec))
        return fmt::format("{} is not a Lumora bundle folder (it has no {} file), so the updater "
                           "does not replace it: update Lumora the way it was installed.",
                           dir.string(), kBundleMarker);
    // The parent must be writable because the renames change its entries and staging is created in
    // it. The folder itself must be writable because it moves to another parent.
    if (access(dir.c_str(), W_OK) != 0 || access(dir.parent_path().c_str(), W_OK) != 0)
        return fmt::format("Lumora cannot replace {}: this user may not write to it or to the "
                           "folder holding it. Update Lumora the way it was installed.",
                           dir.string());
    return std::nullopt;
}

// None means that nothing newer is offered, or that the running version cannot be compared. A
// newer version that cannot be installed here is still returned, with the reason in its message.
std::optional<Update> check(const Config &config) {
    Manifest m = fetch_manifest(config);
    auto order = compare_versions(m.version, config.current_version);
    if (!order || *order <= 0)
        return std::nullopt;
    Update u{m.version, config.current_version, m.notes, m.date, false, ""};
    if (!m.url)
        u.message = fmt::format("The update has no package for this system ({}).", config.platform);
    else if (auto why = not_installable_reason(config.install_dir))
        u.message = *why;
    // Derived from the message, so an update is installable exactly when no reason against it was
    // found.
    u.installable = u.message.empty();
    return u;
}

// The steps run from cheap to costly, and each must pass before the next: version, folder,
// address, key and signature format, then the download and everything that needs the file.
Installed download_and_install(const Config &config, const Progress &progress) {
    Manifest m = fetch_manifest(config);
    auto order = compare_versions(m.version, config.current_version);
    if (!order || *order <= 0)
        throw Error(fmt::format("No update to install: the update server offers version {}, "
                                "which is not newer than the running {}.",
                                m.version, config.current_version));
    if (!m.url)
        throw Error(
            fmt::format("The update has no package for this system ({}).", config.platform));
    if (auto why = not_installable_reason(config.install_dir))
        throw Error(*why);
    // The address comes from the manifest, so it is tested before anything is requested from it.
    if (!http::is_secure_or_loopback(*m.url))
        throw Error("The update's package address is not https: " + *m.url + ".");

    minisign::PublicKey key;
    try {
        // Both the key and the signature are base64 around the text of a minisign file, so they
        // are decoded first and then parsed.
        auto raw = base64::decode(config.public_key);
        key = minisign::parse_public_key(std::string(raw.begin(), raw.end()));
    } catch (const std::exception &e) {
        throw Error(std::string("This build's update key is not a minisign public key: ") +
                    e.what());
    }
    minisign::Signature sig;
    try {
        auto raw = base64::decode(*m.signature);
        sig = minisign::parse_signature(std::string(raw.begin(), raw.end()));
    } catch (const std::exception &e) {
        throw Error(std::string("The update's signature does not match: it is not a minisign "
                                "signature (") +
                    e.what() + ")." + std::string(kNothingInstalled));
    }

    // Links are resolved so that the renames act on the real folder and not on a link to it, and
    // so that its parent is where staging belongs.
    const fs::path target = fs::weakly_canonical(config.install_dir);
    // Runs before this run creates its own staging folder.
    remove_abandoned_staging(target.parent_path());
    // Holds the package, the unpacked folder and later the old installation. It lies beside the
    // target so that moving folders between them is a plain rename.
    PrivateTempDir staging(std::string(kStagingPrefix), target.parent_path());
    const fs::path package = staging.path() / "package.tar.gz";
    try {
        download(*m.url, package, progress);
    } catch (const std::exception &e) {
        throw Error(std::string("The update could not be downloaded: ") + e.what() + "." +
                    std::string(kNothingInstalled));
    }
    try {
        // Must come before unpacking, so that the archive reader only sees bytes the key has
        // signed.
        minisign::verify_file(key, sig, package);
    } catch (const minisign::Mismatch &e) {
        throw Error(std::string("The update's signature does not match the downloaded package: ") +
                    e.what() + "." + std::string(kNothingInstalled));
    }
    // The signature holds only for the release it names.
    const std::string file = file_name_of(*m.url);
    // Otherwise the signed package of an older release could be offered under a newer version
    // number. A word missing from the comment gives none, which equals no text and is refused as
    // well.
    if (comment_word(sig.trusted_comment, "version") != m.version ||
        comment_word(sig.trusted_comment, "file") != file)
        throw Error(fmt::format("The update's signature does not match the release: it was made "
                                "for \"{}\", not for version {} in {}.{}",
                                sig.trusted_comment, m.version, file, kNothingInstalled));

    const fs::path fresh = staging.path() / "new";
    try {
        fs::create_directory(fresh);
        // The new folder will stand in the old one's place, so it takes over its permissions.
        fs::permissions(fresh, fs::status(target).permissions());
        unpack(package, fresh);
    } catch (const std::exception &e) {
        throw Error(std::string("The update package could not be unpacked: ") + e.what() + "." +
                    std::string(kNothingInstalled));
    }
    std::error_code ec;
    // The same marker that not_installable_reason asks for: a bundle without it could not be
    // updated again.
    if (!fs::is_regular_file(fresh / kBundleMarker, ec))
        throw Error(fmt::format("The update package is not a Lumora bundle (it has no {} file).{}",
                                kBundleMarker, kNothingInstalled));
    try {
        // The old folder goes into staging, under a name nothing else there uses.
        swap_in(fresh, target, staging.path() / "old");
    } catch (const std::exception &e) {
        throw Error(std::string("The update could not be installed: ") + e.what() + "." +
                    std::string(kNothingInstalled));
    }
    return {m.version, target};
}

// No update becomes JSON null, and the message key is present only when there is a reason against
// installing.
ordered_json to_json(const std::optional<Update> &update) {
    if (!update)
        return nullptr;
    ordered_json j = {{"version", update->version},
                      {"currentVersion", update->current_version},
                      {"notes", update->notes},
                      {"date", update->date},
                      {"installable", update->installable}};
    if (!update->message.empty())
        j["message"] = update->message;
    return j;
}

// The two flags are constant because a failed install throws and yields no value to convert. The
// running process still has the old program loaded, hence the restart.
ordered_json to_json(const Installed &installed) {
    return {{"installed", true},
            {"version", installed.version},
            {"folder", installed.folder.string()},
            {"restartRequired", true}};
}

} // namespace lumora::updater
