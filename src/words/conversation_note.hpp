#pragma once
// What a spoken conversation's evaluation leaves for study: the study note of the examiner's
// judgement and the words the video's lines propose as cards. It reads the cue store and the card
// builder's candidates, both above the conversation's own area.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "voice/recording.hpp"

namespace lumora::voice_chat {

struct VoiceFinalizeResult {
    std::vector<std::string> candidate_words;
    std::string study_note_markdown;
};

// The study note of the evaluation and the words proposed from the video's lines (each once, in
// first-seen order). Throws Error "get_subtitles: {}".
VoiceFinalizeResult build_finalize_result(const db::Database &db, std::int64_t video_id,
                                          const VoiceEvalResult &evaluation);

} // namespace lumora::voice_chat
