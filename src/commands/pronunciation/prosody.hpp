#pragma once
// The local shadow comparison commands: a learner's take against a subtitle cue of a video or
// against a sentence card, answered as outlines, pitch contours and scores. Nothing is stored.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "media/pitch.hpp"
#include "pronunciation/shadow_compare.hpp"

namespace lumora::commands {

// The area's entries of the command table.
std::vector<CommandSpec> prosody_commands();

} // namespace lumora::commands

namespace lumora::commands::prosody {

struct PitchCompare {
    audio_analysis::PitchContour reference;
    audio_analysis::PitchContour user;
    float similarity = 0;
};

// The reply: keys "refPeaks", "userPeaks", "pitch" ("reference", "user", "similarity", each
// contour with "frame_ms", "semitones", "min_semi", "max_semi"), "timing", "refMs", "userMs".
struct ShadowCompare {
    std::vector<float> ref_peaks;
    std::vector<float> user_peaks;
    PitchCompare pitch;
    float timing = 0;
    std::int64_t ref_ms = 0;
    std::int64_t user_ms = 0;

    static ShadowCompare from(audio_analysis::ShadowComparison c);
};
void to_json(nlohmann::ordered_json &j, const ShadowCompare &c);

// The recording must resolve inside the recordings folder, and the canonical path it resolves to
// is what gets decoded. The cue's span is its start and end times 1000, truncated; a video whose
// file is gone answers "source video unavailable" before any decoding.
ShadowCompare subtitle_shadow_compare(AppState &state, std::int64_t subtitle_id,
                                      const std::string &audio_path);

// The card's own clip when its file is there, else its video's span from max(start, 0) lasting
// at least 200 ms; neither: "source media unavailable".
ShadowCompare sentence_srs_shadow_compare(AppState &state, const std::string &card_id,
                                          const std::string &audio_path);

} // namespace lumora::commands::prosody
