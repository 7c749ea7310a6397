#pragma once
// The speakers the learner follows (table "language_tracked_speakers"), one of them possibly
// marked as the learner themself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "progress/language/mod_types.hpp"

namespace lumora::language::tracked_speaker {

// The eight columns id, speaker_id, display_label, is_self, color_hint, is_active, created_at,
// updated_at from column `first` on; a value of another type is a conversion error.
mod_types::TrackedSpeaker row_to_tracked(const db::Statement &st, int first = 0);

// Tracks the speaker or updates its row: a label replaces the old one only when given, the self
// flag is set as given (clearing every other row's first when true), a paused row is resumed.
// One transaction: an unknown speaker ("FOREIGN KEY constraint failed") changes nothing.
mod_types::TrackedSpeaker add(const db::Database &db, std::string_view speaker_id,
                              const std::optional<std::string> &display_label, bool is_self,
                              std::int64_t now_ms);
// Self first, then by tracking time; rows whose speaker is gone are left out.
std::vector<mod_types::TrackedSpeakerWithSpeaker> list(const db::Database &db);
void remove(const db::Database &db, std::string_view speaker_id);
void set_active(const db::Database &db, std::string_view speaker_id, bool active,
                std::int64_t now_ms);
// The learner's own active speaker; a paused self row counts as none.
std::optional<std::string> self_speaker_id(const db::Database &db);

} // namespace lumora::language::tracked_speaker
