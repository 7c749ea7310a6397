#pragma once
// Read-only queries of the word analysis over the card table and the per-video lemma tokens:
// occurrences of lemmas with their cues, the words already carded in a media item, the coverage
// counts of a video's lemmas, and the rows and duplicate probe of the one-off silent-e repair.
//
// lower() in these statements is SQLite's, which folds A to Z only: a stored lemma with another
// capital (an accented one) matches no given lemma and keeps its own coverage row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace lumora::db {

namespace lemmas {

struct Occurrence {
    std::string lemma; // lower-cased by SQLite
    std::int64_t subtitle_id = 0;
    std::string subtitle_text;
    std::int64_t start_ms = 0; // the token's
    std::string surface;
    double subtitle_start = 0; // seconds
    double subtitle_end = 0;
};

// One (lower-cased lemma, part of speech) of a video.
struct CoverageToken {
    std::string lemma;
    std::string pos; // "" for none
    std::int64_t count = 0;
    bool is_phrase = false;    // any token of the group
    std::int64_t capitals = 0; // tokens whose surface begins with A to Z
};

// A lemma token the silent-e repair looks at: not a phrase, surface ending in "ing" or "ed".
struct SilentEToken {
    std::int64_t id = 0;
    std::string lemma;
    std::string surface;
    std::optional<std::string> source;
};

// A vocabulary card whose surface form ends in "ing" or "ed".
struct SilentECard {
    std::string card_id;
    std::int64_t media_id = 0;
    std::int64_t subtitle_id = 0;
    std::string target_word;
    std::string surface_form;
};

} // namespace lemmas

// Every token of the given lemmas (lower-cased with full Unicode mapping) in the video that
// belongs to a cue, in no particular order. An empty list answers without a query. The lemmas go
// to SQLite as one JSON array parameter, so no list length reaches SQLite's limit on parameters.
std::vector<lemmas::Occurrence> lemma_occurrences(const Database &db, std::int64_t video_id,
                                                  const std::vector<std::string> &lemmas);
// The lower-cased target words carded in the media item, each once.
std::vector<std::string> vocab_carded_words(const Database &db, std::int64_t media_id);
std::vector<lemmas::CoverageToken> get_coverage_tokens(const Database &db, std::int64_t video_id);

// The silent-e repair's rows and probe, on the repair's own connection (and transaction).
std::vector<lemmas::SilentEToken> silent_e_tokens(Connection &conn);
std::vector<lemmas::SilentECard> silent_e_cards(Connection &conn);
// Whether another card of the media and cue already has exactly `new_word`.
bool silent_e_duplicate_exists(Connection &conn, std::int64_t media_id, std::int64_t subtitle_id,
                               std::string_view new_word, std::string_view card_id);

} // namespace lumora::db
