#pragma once
// A video's vocabulary list: its words, most frequent first, with every moment each is spoken.
// Built from the video's lemma tokens when it has any, else from its word timings, else from the
// words of its cues; nothing is stored. One pooled connection, no transaction.
#include <cstdint>
#include <vector>

#include "db/database.hpp"
#include "words/records.hpp"

namespace lumora::db {

// Lemma tokens group by (lemma, part of speech) exactly; words by vocab_normalize. Equal counts
// keep the order in which their groups first occur (by start time). An unknown video answers an
// empty list.
std::vector<models::VocabEntry> get_vocabulary(const Database &db, std::int64_t video_id);

} // namespace lumora::db
