#pragma once
// Keyword search over the library: the search box's six substring queries (titles, lines and
// their second-language text, line notes, study notes, vocabulary cards, speakers) on one
// connection, answered as one flat list; and the small text helpers it shares with the memory
// indexing (tag stripping) and the result lines (case-insensitive containment, excerpts).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::db {
class Connection;
}

namespace lumora::search {

inline constexpr std::size_t kDefaultLimit = 40;
// Rows each kind may yield.
inline constexpr std::int64_t kPerKind = 8;

// One hit; sent with snake_case keys, absent values as null.
struct SearchHit {
    std::string kind; // "video", "subtitle", "note", "study_note", "vocab" or "speaker"
    std::string primary;
    std::optional<std::string> secondary;
    std::optional<std::string> snippet;
    std::optional<std::int64_t> video_id;
    std::optional<std::int64_t> subtitle_id;
    std::optional<double> seek_secs;
    std::optional<std::string> speaker_id;
    bool operator==(const SearchHit &) const = default;
};
void to_json(nlohmann::ordered_json &j, const SearchHit &h);

// The text with everything from "<" to the next ">" removed (both dropped wherever they are);
// entities stay as they are.
std::string strip_html(std::string_view text);
// Whether the needle's characters occur contiguously in the text's, both fully lower-cased; an
// empty needle never does.
bool contains_ci(std::string_view text, std::string_view needle);
// About 30 characters either side of the first case-insensitive occurrence of the query, with
// "…" where text was cut; the first 80 characters when it does not occur.
std::string snippet_around(std::string_view text, std::string_view query);
// "mm:ss" below an hour, "hh:mm:ss" from then on; negative and NaN are 0.
std::string time_label(double seconds);

// The six queries with the pattern "%{query}%" (its "%" and "_" act as wildcards), at most
// kPerKind rows each, cut to `limit`. Throws SqliteError; nothing partial is answered.
std::vector<SearchHit> search_conn(db::Connection &conn, const std::string &query,
                                   std::size_t limit);

// The candidate narrowing is used only when the pattern has a run of this many characters
// between wildcards (the trigram index cannot narrow shorter runs).
inline constexpr std::size_t kMinIndexedRun = 3;
bool pattern_uses_index(std::string_view pattern);

} // namespace lumora::search
