/*
 * Fetches plugin archives and turns their bytes into installed plugins, connector records and
 * registry entries, and undoes all of it on uninstall. An address is resolved, downloaded through
 * the URL guard and unpacked once into a private folder to be read; install and update repeat that
 * reading on their own bytes before they change anything. Nothing is cached: each changing
 * operation loads the registry and the connector store from disk, edits them and writes them back.
 * No lock is taken here, so the caller must hold the connector files' lock around install, update
 * and uninstall.
 */
#include "connectors/plugins/install.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <strings.h>

#include "base/error.hpp"
#include "base/outside_files.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "connectors/mcp/client.hpp"
#include "connectors/mcp/commands.hpp"
#include "connectors/mcp/naming.hpp"
#include "connectors/mcp/store.hpp"
#include "connectors/plugins/archive.hpp"
#include "connectors/skills/skills.hpp"
#include "http/client.hpp"
#include "http/url_guard.hpp"

#ifndef LUMORA_CODE_HOST
#define LUMORA_CODE_HOST "github.com"
#endif

namespace lumora::plugins::install {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNoManifestText =
    "This archive has no plugin.json at its root, so it is not a plugin.";
constexpr std::string_view kChangedText =
    "This archive changed between the preview and the install, so nothing was installed. Fetch "
    "it again and review what it contains before installing.";
// Ten redirects are followed, so at most eleven requests are made; a redirect in the eleventh
// answer is an error.
constexpr long kMaxRedirects = 10;

std::string collision_text(const std::string &name) {
    return fmt::format("This plugin's connector \"{}\" would collide with one already installed.",
                       name);
}

std::string not_installed_text(const std::string &id) {
    return fmt::format("\"{}\" is not installed.", id);
}

std::string hex_sha256(std::string_view bytes) {
    return sha256::hex(
        std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

// A single path component that is neither "." nor "..": the only ids a folder is removed for.
bool is_plain_name(const std::string &id) {
    // The view is given its length, 2, so that the NUL is searched for too; made from the literal
    // alone it would end after the slash. "a/b" and ".." are refused, "..a" passes.
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Best effort: a folder that is absent or cannot be removed is not reported, and the caller goes
// on.
void remove_folder(const fs::path &path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool owned_by(const mcp::store::ConnectorConfig &c, const std::string &plugin_id) {
    return c.owner && *c.owner == plugin_id;
}

// The manifest's connector ids, refused as write_connectors refuses them, against a store from
// which the plugin's own connectors are left out (an update replaces those).
void check_connector_ids(const mcp::store::Store &store, const std::string &plugin_id,
                         const std::vector<manifest::ManifestConnector> &connectors,
                         bool ignore_owned) {
    // Starts with the ids already stored and grows with each connector checked, so two names in
    // one manifest that come to the same id are refused as well.
    std::set<std::string> taken;
    for (const auto &c : store.configurations)
        if (!(ignore_owned && owned_by(c, plugin_id)))
            taken.insert(c.id);
    for (const auto &c : connectors) {
        const std::string id = connector_id(plugin_id, c.name);
        if (id.empty() || !taken.insert(id).second)
            throw Error(collision_text(c.name));
    }
}

// The skills' switch writer's messages, named for this caller.
[[noreturn]] void rethrow_skill_state(const Error &e) {
    // Keeps the label's first word and the system's reason: "write state: disk full" becomes
    // "write skill state: disk full". Other messages pass unchanged.
    const std::string_view text = e.what();
    for (const std::string_view label : {"write state: ", "rename state: "})
        if (text.starts_with(label))
            throw Error(fmt::format("{} skill state: {}", label.substr(0, label.find(' ')),
                                    text.substr(label.size())));
    throw e;
}

// Moves the unpacked `fresh` folder to `target`, whose old content goes to a private folder
// removed afterwards; on a failed move the old folder is put back.
void swap_into_place(const fs::path &fresh, const fs::path &target, const fs::path &staging) {
    // Lives to the end of the function, so the old content is still there to be put back if the
    // second move fails.
    std::optional<PrivateTempDir> old;
    std::error_code ec;
    if (fs::exists(target, ec)) {
        // Made inside `staging`, which the caller keeps under the plugins folder: a rename cannot
        // cross file systems.
        old.emplace("old-", staging);
        fs::rename(target, old->path(), ec);
        if (ec)
            throw Error("rename: " + ec.message());
    }
    fs::rename(fresh, target, ec);
    if (ec) {
        // The move back has its own error code, so that `ec` still holds the failure that is
        // thrown below.
        std::error_code back;
        if (old)
            fs::rename(old->path(), target, back);
        throw Error("rename: " + ec.message());
    }
}

} // namespace

void to_json(ordered_json &j, const PluginPreview &preview) {
    // Made an array from the start, so a plugin without skills gives [] and not null.
    ordered_json skills = ordered_json::array();
    for (const auto &s : preview.skills)
        skills.push_back({{"name", s.name}, {"description", s.description}});
    j = ordered_json::object();
    j["manifest"] = manifest::to_json(preview.manifest);
    j["skills"] = std::move(skills);
    j["sha256"] = preview.sha256;
}

void to_json(ordered_json &j, const PluginUpdate &update) {
    j = ordered_json::object();
    j["plugin"] = registry::to_json(update.plugin);
    j["reauthorize"] = update.reauthorize;
}

std::string_view code_host() { return LUMORA_CODE_HOST; }

// Turns a repository page on the code host into the address of its archive: the path
// "owner/tool.git/" becomes "owner/tool/archive/HEAD.zip". Other addresses come back as typed,
// less the surrounding blanks and trailing slashes. The prefix is compared exactly, so a plain
// http address is never rewritten.
std::string resolve_address(std::string_view address) {
    std::string_view text = utf8::trim(address);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    const std::string prefix = "https://" + std::string(code_host()) + "/";
    if (!text.starts_with(prefix) || text.size() == prefix.size())
        return std::string(text);
    std::vector<std::string_view> pieces;
    std::string_view rest = text.substr(prefix.size());
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        // Doubled slashes leave empty pieces, which do not count.
        if (!piece.empty())
            pieces.push_back(piece);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // Only owner and repository make a repository page; a longer path, such as a direct link to a
    // file, is kept as it is.
    if (pieces.size() != 2)
        return std::string(text);
    std::string_view repo = pieces[1];
    if (repo.ends_with(".git"))
        repo.remove_suffix(4);
    return fmt::format("{}{}/{}/archive/HEAD.zip", prefix, pieces[0], repo);
}

namespace {

// Other 3xx answers, such as 304, are not followed and end in fetch_archive as a failed status.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL to request for `url`, through the guard unless the limits let loopback through and it
// is a loopback address. Throws lumora::Error "could not reach {}: {}" with the refusal.
llm::FetchUrl admitted(const std::string &url, const FetchLimits &limits, bool &guarded) {
    // `guarded` tells fetch_archive whether the request must also carry the pinned addresses and
    // the connection check.
    if (limits.allow_loopback && is_loopback_url(url)) {
        guarded = false;
        // Dereferenced without a test because is_loopback_url has just parsed the same text.
        return std::move(*llm::parse_web_url(url));
    }
    auto verdict = llm::validate_fetch_url(url);
    if (auto *refused = std::get_if<llm::GuardRefusal>(&verdict))
        throw Error(fmt::format("could not reach {}: {}", url, refused->message));
    guarded = true;
    return std::get<llm::FetchUrl>(std::move(verdict));
}

} // namespace

bool is_loopback_url(std::string_view url) {
    const auto parsed = llm::parse_web_url(url);
    // An address that does not parse is not loopback, so it goes on to the guard, which gives the
    // refusal its text.
    if (!parsed)
        return false;
    if (parsed->host == "localhost" || parsed->host == "[::1]")
        return true;
    const auto ip = llm::IpAddress::parse(parsed->host);
    return ip && !ip->v6 && ip->bytes[0] == 127;
}

std::string fetch_archive(std::string_view address, const FetchLimits &limits) {
    const std::string first = resolve_address(address);
    std::string url = first;
    // One deadline for the whole chain of redirects: with 60 seconds in all and 45 spent on the
    // first answers, the next request gets 15.
    const auto deadline = std::chrono::steady_clock::now() + limits.total;
    // Redirects are followed here, each target through the guard like the first address.
    for (long redirects = 0;; ++redirects) {
        bool guarded = true;
        const llm::FetchUrl target = admitted(url, limits, guarded);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast cuts to whole milliseconds, so less than one left counts as timed out.
        if (left.count() <= 0)
            throw Error(fmt::format("could not reach {}: operation timed out", first));
        http::Request request;
        request.url = target.text;
        request.user_agent = "lumora";
        request.timeouts.connect = std::min(limits.connect, left);
        request.timeouts.total = left;
        request.max_body_bytes = limits.max_bytes;
        if (guarded) {
            request.pinned_addresses = llm::pinned_addresses(target);
            request.allow_connect = llm::allows_connection;
        }
        // Set once the answer's body starts: a failure after that is one of reading, not
        // reaching.
        std::optional<int> answered;
        std::optional<std::string> location;
        // Runs when status and headers are in. Header names are compared without regard to case,
        // and of several Location headers the last one counts.
        request.on_response = [&](int status, const http::Headers &headers) {
            answered = status;
            if (is_redirect(status))
                for (const auto &[name, value] : headers)
                    if (strcasecmp(name.c_str(), "Location") == 0)
                        location = value;
            return status >= 200 && status <= 299; // an error page need not be read
        };
        http::Response response;
        try {
            response = http::perform(request);
        } catch (const http::BodyTooLarge &) {
            throw Error(fmt::format("could not read the archive: larger than {} MiB",
                                    limits.max_bytes / (1024 * 1024)));
        } catch (const http::TransportError &e) {
            // Declining the body in on_response can surface as a transport error. The status was
            // already received, so it is put back and handled below as a redirect or a failed
            // status.
            if (answered && (*answered < 200 || *answered > 299)) {
                response.status = *answered;
            } else if (answered) {
                // The server had answered with success, so the connection broke while the archive
                // was being read.
                throw Error(fmt::format("could not read the archive: {}", e.what()));
            } else {
                throw Error(fmt::format("could not reach {}: {}", url, e.what()));
            }
        }
        // Falls back on the finished response when the callback recorded no target.
        if (!location && is_redirect(response.status))
            if (auto l = response.header("Location"))
                location = *l;
        if (is_redirect(response.status) && location) {
            if (redirects >= kMaxRedirects)
                throw Error(fmt::format("could not reach {}: too many redirects", first));
            // Location may be relative, so it is resolved against the address just requested; the
            // result passes `admitted` at the top of the loop before it is requested.
            auto next = llm::resolve_reference(target.text, *location);
            if (!next)
                throw Error(fmt::format("{} returned {}", url, http::status_text(response.status)));
            url = std::move(*next);
            continue;
        }
        // A redirect without a Location also ends here, since its status is not a success.
        if (!response.success())
            throw Error(fmt::format("{} returned {}", url, http::status_text(response.status)));
        return std::move(response.body);
    }
}

PrivateTempDir staging_dir() { return PrivateTempDir(temp_prefix::kPluginPreview); }

// Lists the skills an unpacked plugin brings. A missing "skills" folder sets `ec` and gives an
// empty list, because a plugin need not have any.
std::vector<PreviewSkill> read_unpacked(const fs::path &root) {
    std::vector<PreviewSkill> out;
    std::error_code ec;
    fs::directory_iterator it(root / "skills", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!skills::unlinked_skill(it->path()))
            continue;
        const std::string name =
            skills::sanitize_skill_name(utf8::lossy(it->path().filename().string()));
        // A folder whose name has nothing left after sanitizing cannot be named to the learner, so
        // it is left out.
        if (name.empty())
            continue;
        std::string text;
        try {
            text = utf8::lossy(outside_files::read_regular_below(
                root / "skills", it->path().filename() / skills::kSkillFile,
                outside_files::kMaxTextBytes));
        } catch (const std::exception &) {
            // listed as if the file were empty
        }
        out.push_back({name, skills::parse_skill_metadata(text, name).second});
    }
    // Directory order is unspecified; sorting gives the preview a steady order. Two folders may
    // sanitize to the same name, and those keep the order they were found in.
    std::stable_sort(out.begin(), out.end(),
                     [](const PreviewSkill &a, const PreviewSkill &b) { return a.name < b.name; });
    return out;
}

// Also the check that install and update run on their bytes: an archive that does not unpack or
// has no valid manifest throws here, before the installed files are touched. The folder goes when
// the function returns, so everything needed is copied into the preview.
PluginPreview preview_archive(std::string_view bytes) {
    const PrivateTempDir staging = staging_dir();
    const fs::path &root = staging.path();
    archive::extract_to(bytes, root);
    std::error_code ec;
    // symlink_status does not follow links, so "plugin.json" must itself be a regular file. A
    // missing one gives the same message.
    if (!fs::is_regular_file(fs::symlink_status(root / "plugin.json", ec)))
        throw Error(std::string(kNoManifestText));
    std::string text;
    try {
        text = outside_files::read_regular_below(root, "plugin.json", outside_files::kMaxTextBytes);
    } catch (const std::exception &e) {
        throw Error(fmt::format("read manifest: {}", e.what()));
    }
    PluginPreview preview;
    preview.manifest = manifest::parse_manifest(text);
    preview.skills = read_unpacked(root);
    // Taken over the archive as received, not over its files: the same files zipped again may give
    // another checksum.
    preview.sha256 = hex_sha256(bytes);
    return preview;
}

// Different pairs can join to one text: plugin "a-b" with connector "c" and plugin "a" with
// connector "b-c" both give "a-b-c". That is why ids are checked for collisions before they are
// stored.
std::string connector_id(const std::string &plugin_id, const std::string &connector_name) {
    return mcp::naming::sanitize_connector_id(plugin_id + "-" + connector_name);
}

void write_connectors(const fs::path &connectors_dir, const std::string &plugin_id,
                      const std::vector<manifest::ManifestConnector> &connectors) {
    auto store = mcp::store::Store::load(connectors_dir);
    // Comes before any change, so a collision leaves both files as they were. The plugin's own
    // stored connectors count as taken too; an update must remove them first.
    check_connector_ids(store, plugin_id, connectors, false);
    for (const auto &c : connectors) {
        const std::string id = connector_id(plugin_id, c.name);
        // The last field makes the plugin the owner, by which update and uninstall find the
        // connector again.
        store.configurations.push_back({id, c.name, c.transport, plugin_id});
        store.states[id].enabled = false; // an existing entry keeps its two lists
    }
    store.save_servers(connectors_dir);
    store.save_state(connectors_dir);
}

void prune_skill_state(const fs::path &skills_dir, const std::string &plugin_id) {
    try {
        // The colon ends the prefix, so pruning "note" leaves the keys of "notes" alone.
        skills::remove_state_keys(skills_dir, plugin_id + ":");
    } catch (const Error &e) {
        rethrow_skill_state(e);
    }
}

registry::InstalledPlugin install_from_archive(const PluginDirs &dirs, std::string_view bytes,
                                               const std::string &expected_sha256,
                                               const std::string &source_url) {
    const PluginPreview preview = preview_archive(bytes);
    // Install downloads the archive anew, so this comparison is what ties the installed bytes to
    // the ones the learner was shown.
    if (preview.sha256 != expected_sha256)
        throw Error(std::string(kChangedText));
    auto reg = registry::Registry::load(dirs.plugins_dir);
    const std::string &id = preview.manifest.id;
    if (reg.get(id))
        throw Error(fmt::format("A plugin named \"{}\" is already installed.", id));

    const fs::path folder = dirs.plugins_dir / id;
    // Files left in a folder of this name would otherwise mix with the new ones.
    remove_folder(folder);
    // Outside the try block because extract_to removes the folder itself when it fails.
    archive::extract_to(bytes, folder);
    registry::InstalledPlugin entry{id,         preview.manifest.name, preview.manifest.version,
                                    source_url, preview.sha256,        now_rfc3339()};
    // The registry is saved last, so a plugin is listed only once its folder and connectors are in
    // place. If either write fails, the folder is removed and the error passed on.
    try {
        write_connectors(dirs.connectors_dir, id, preview.manifest.connectors);
        reg.plugins.push_back(entry);
        reg.save(dirs.plugins_dir);
    } catch (...) {
        remove_folder(folder);
        throw;
    }
    return entry;
}

PluginUpdate update_from_archive(const PluginDirs &dirs, std::string_view bytes,
                                 const std::string &plugin_id) {
    const PluginPreview preview = preview_archive(bytes);
    const auto &manifest = preview.manifest;
    if (manifest.id != plugin_id)
        throw Error(
            fmt::format("That archive is plugin \"{}\", not \"{}\".", manifest.id, plugin_id));
    auto reg = registry::Registry::load(dirs.plugins_dir);
    const auto old_entry = reg.get(plugin_id);
    if (!old_entry)
        throw Error(not_installed_text(plugin_id));
    // The same archive again changes nothing: the old entry is returned with its date, and no
    // connector needs approval.
    if (preview.sha256 == old_entry->sha256)
        return {*old_entry, {}};

    auto store = mcp::store::Store::load(dirs.connectors_dir);
    struct Before {
        bool enabled;
        std::string fingerprint;
    };
    // Keyed by connector name, and filled before remove_by_owner drops the configurations and
    // switches it is read from.
    std::map<std::string, Before> before;
    for (const auto &c : store.configurations)
        if (owned_by(c, plugin_id))
            before.try_emplace(
                c.name, Before{store.state_for(c.id).enabled, c.transport.execution_fingerprint()});
    // Everything that can refuse the new archive is checked before anything old is removed.
    check_connector_ids(store, plugin_id, manifest.connectors, true);
    // Below the plugins folder, so that the new and the old folder can both be moved by rename.
    const fs::path staging = dirs.plugins_dir / kStagingFolder;
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec)
        throw Error("create dir: " + ec.message());
    const PrivateTempDir fresh(plugin_id + "-", staging);
    archive::extract_to(bytes, fresh.path());

    // Has to precede write_connectors, which would otherwise refuse the plugin's own ids as
    // collisions.
    store.remove_by_owner(dirs.connectors_dir, plugin_id);
    swap_into_place(fresh.path(), dirs.plugins_dir / plugin_id, staging);
    write_connectors(dirs.connectors_dir, plugin_id, manifest.connectors);

    PluginUpdate update;
    // write_connectors worked on its own copy of the store; saving the state from the older one
    // would lose the entries it added.
    store = mcp::store::Store::load(dirs.connectors_dir);
    for (const auto &c : store.configurations) {
        if (!owned_by(c, plugin_id))
            continue;
        const auto was = before.find(c.name);
        // A connector that is new in this version, or was off before, stays off as
        // write_connectors left it.
        if (was == before.end() || !was->second.enabled)
            continue;
        // Approval carries over only while the connector still runs or reaches the same thing. If
        // its URL changed, say, it stays off and its name is reported for the learner to approve
        // again.
        if (was->second.fingerprint == c.transport.execution_fingerprint())
            store.states[c.id].enabled = true;
        else
            update.reauthorize.push_back(c.name);
    }
    store.save_state(dirs.connectors_dir);
    std::sort(update.reauthorize.begin(), update.reauthorize.end());

    // The address comes from the old entry, since the manifest has no say in where the next update
    // is fetched; checksum and date are new.
    update.plugin = {plugin_id,      manifest.name, manifest.version, old_entry->source_url,
                     preview.sha256, now_rfc3339()};
    // Erased and appended, so an updated plugin moves to the end of the registry's order.
    std::erase_if(reg.plugins, [&](const auto &p) { return p.id == plugin_id; });
    reg.plugins.push_back(update.plugin);
    reg.save(dirs.plugins_dir);
    return update;
}

// An id that is not registered is no error: nothing matches, and the files are written back all
// the same.
std::vector<RemovedConnector> uninstall(const PluginDirs &dirs, const fs::path &skills_dir,
                                        const std::string &plugin_id) {
    auto store = mcp::store::Store::load(dirs.connectors_dir);
    // The secret names are taken before the configurations that list them are gone.
    std::map<std::string, std::vector<std::string>> keys;
    for (const auto &c : store.configurations)
        if (owned_by(c, plugin_id)) {
            auto &k = keys[c.id];
            k = mcp::commands::secret_keys(c.transport);
            // Every connector gets "token" exactly once, so the caller also clears that keychain
            // entry where the transport does not name it.
            if (std::find(k.begin(), k.end(), "token") == k.end())
                k.push_back("token");
        }
    std::vector<RemovedConnector> removed;
    // The ids go back with their secret names, so the caller can clear the keychain after it has
    // released the lock.
    for (auto &id : store.remove_by_owner(dirs.connectors_dir, plugin_id))
        removed.push_back({id, std::move(keys[id])});
    // Its folder, and the data folder its servers kept (an npm cache of tens of megabytes).
    if (is_plain_name(plugin_id)) {
        // The check above matters here: an empty id would name the plugins folder itself, and ".."
        // its parent.
        remove_folder(dirs.plugins_dir / plugin_id);
        remove_folder(mcp::client::plugin_data_dir(dirs.plugins_dir, plugin_id));
    }
    auto reg = registry::Registry::load(dirs.plugins_dir);
    std::erase_if(reg.plugins, [&](const auto &p) { return p.id == plugin_id; });
    reg.save(dirs.plugins_dir);
    prune_skill_state(skills_dir, plugin_id);
    return removed;
}

// The current UTC time with the shortest fraction of 0, 3, 6 or 9 digits that loses nothing.
std::string now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    // floor, not truncation, keeps the fraction from going negative: half a second before 1970
    // gives second -1 and 500,000,000 ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    const long long frac = (ns - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0.
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The coarsest unit is tried first, because whole milliseconds are whole microseconds too.
    // 120,000,000 ns gives ".120", 120,500,000 gives ".120500" and 5 gives ".000000005".
    if (frac != 0 && frac % 1'000'000 == 0)
        out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac != 0 && frac % 1'000 == 0)
        out += fmt::format(".{:06}", frac / 1'000);
    else if (frac != 0)
        out += fmt::format(".{:09}", frac);
    return out + "+00:00";
}

} // namespace lumora::plugins::install
