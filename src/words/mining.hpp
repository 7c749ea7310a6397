#pragma once
// Many words of one video become vocabulary cards at once: each new card is cut from the longest
// subtitle line in which its lemma occurs, and lemmas already carded in the video are skipped.
// Used by the bulk command; the word lists come from the coverage report.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "db/database.hpp"

namespace lumora::vocabulary::mining {

// One word of a list sent by the interface. Read from {"lemma", "pos"?} (other keys ignored) or
// from [lemma] / [lemma, pos]; read through json_reply, a repeated key is refused.
struct WordRef {
    std::string lemma;
    std::optional<std::string> pos;
    bool operator==(const WordRef &) const = default;
};

// Where a new card sits: its line and the word as written there.
struct CardAnchor {
    std::int64_t subtitle_id = 0;
    std::string surface_form;
    bool operator==(const CardAnchor &) const = default;
};

struct BulkAddResult {
    std::uint64_t created = 0;
    std::uint64_t skipped = 0;         // listed lemmas that got no card
    std::vector<CardAnchor> anchors;   // created cards whose word was found in their line
    std::vector<std::string> card_ids; // every created card, in list order
};

void to_json(nlohmann::ordered_json &j, const CardAnchor &a);
void to_json(nlohmann::ordered_json &j, const BulkAddResult &r);

// (line text, subtitle id, token start in ms) of one occurrence.
using LineOccurrence = std::tuple<std::string, std::int64_t, std::int64_t>;

// The id of the best line: most characters, then the earlier token start; on a full tie the later
// entry. None for an empty list.
std::optional<std::int64_t> pick_best_occurrence(const std::vector<LineOccurrence> &occurrences);

// Printed to standard error, with the lemma and the failure, when one card cannot be stored.
inline constexpr const char *kBulkInsertFailed = "[vocab] bulk insert failed for '{}': {}\n";

// Cards for `lemmas` in the video, one per new lemma (compared lower-cased), typed `card_type_id`
// ("classic" stores as none). Throws only when the carded words or the occurrences cannot be read,
// before any card is stored; a card that cannot be stored is printed and counted as skipped.
BulkAddResult bulk_add(const db::Database &db, std::int64_t video_id,
                       const std::vector<std::string> &lemmas,
                       const std::optional<std::string> &card_type_id);

} // namespace lumora::vocabulary::mining

namespace lumora::commands {

template <> struct Decode<vocabulary::mining::WordRef> {
    static constexpr bool optional = false;
    static vocabulary::mining::WordRef from(const nlohmann::json &v);
};

} // namespace lumora::commands
