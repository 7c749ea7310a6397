/*
 * Converts a manifest to JSON text and back, and supplies the clock, data folder and path text
 * helpers. Parsing runs the strict reader first, then checks fields one by one, so the first
 * problem found is the one reported. The schema is only checked to be a string here;
 * restore_archive compares it with kSchema.
 */
#include "backup/manifest.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/internal.hpp"
#include "base/json_strict.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace lumora::backup {

std::string print_manifest(const Manifest &m) {
    // ordered_json keeps insertion order; plain json would sort the keys and put app_version
    // first.
    nlohmann::ordered_json j;
    j["schema"] = m.schema;
    j["app_version"] = m.app_version;
    j["created_at_unix"] = m.created_at_unix;
    j["entries"] = m.entries;
    // dump throws on invalid UTF-8, so the strings must be valid by now.
    return j.dump(2);
}

Manifest parse_manifest(std::string_view text) {
    auto j = json_strict::parse_bounded(text); // throws with the reader's text
    if (!j.is_object())
        fail("invalid type: expected a manifest object");
    // Returns a reference into j, so j must outlive its uses.
    auto field = [&](const char *key) -> const nlohmann::json & {
        auto it = j.find(key);
        if (it == j.end())
            fail(fmt::format("missing field `{}`", key));
        return *it;
    };
    Manifest m;
    const auto &schema = field("schema");
    if (!schema.is_string())
        fail("invalid type for `schema`: expected a string");
    m.schema = schema.get<std::string>();
    const auto &version = field("app_version");
    if (!version.is_string())
        fail("invalid type for `app_version`: expected a string");
    m.app_version = version.get<std::string>();
    const auto &created = field("created_at_unix");
    // Refuses values such as -1 or 1.5, which get would silently convert.
    if (!created.is_number_unsigned())
        fail("invalid type for `created_at_unix`: expected an unsigned 64-bit integer");
    m.created_at_unix = created.get<std::uint64_t>();
    const auto &entries = field("entries");
    if (!entries.is_array())
        fail("invalid type for `entries`: expected an array of strings");
    // An empty array passes; order and duplicates are kept.
    for (const auto &e : entries) {
        if (!e.is_string())
            fail("invalid type in `entries`: expected a string");
        m.entries.push_back(e.get<std::string>());
    }
    return m;
}

// ---- common ------------------------------------------------------------------------------

fs::path app_data_dir(App &) {
    try {
        return paths::app_data_dir();
    } catch (const std::exception &e) {
        fail(std::string("Cannot resolve app data dir: ") + e.what());
    }
}

std::uint64_t unix_now_secs() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock set before 1970 gives 0; casting -1 would give 18446744073709551615.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string path_text(const fs::path &p) { return utf8::lossy(p.native()); }

} // namespace lumora::backup
