#pragma once
// The one-time repair of stored lemmas whose final "e" went wrong ("pointe" for "pointing", "hop"
// for "hoping"): single-word lemma tokens and vocabulary cards whose surface ends in "ing" or "ed"
// are checked again against the dictionary, and a card whose target word changes loses the
// content generated for the old word. A marker in the settings table makes it run once per
// database; the whole repair is one transaction, so a failure leaves nothing changed and no marker.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "db/database.hpp"

namespace lumora::db {

inline constexpr std::string_view kSilentERepairMarker = "lemma_tokens_silent_e_dict_v2";

struct SilentERepairCounts {
    std::int64_t reverted = 0; // tokens that lost a final e
    std::int64_t restored = 0; // tokens that got one back
    std::int64_t renamed = 0;  // cards given a new target word
};

// Whether the marker is there: the repair of this dictionary version has run on this database.
// Throws the database's failure.
bool silent_e_repair_done(const Database &db);

// None when the marker was already there (nothing is read beyond it). Throws the database's
// failure after rolling everything back.
std::optional<SilentERepairCounts>
repair_silent_e_lemmas(const Database &db, const std::function<bool(std::string_view)> &is_word);

} // namespace lumora::db
