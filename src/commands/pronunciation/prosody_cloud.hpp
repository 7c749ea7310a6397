#pragma once
// The cloud prosody commands: a selection of a video's cues analysed into word timings with their
// prosody (groups of neighbouring cues, one direct request each), and a learner's take compared
// with its line as a cloud job, answered with the service's report, a fidelity view and a phoneme
// breakdown and stored as a pronunciation attempt. Also the pieces both are built from.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/compare_records.hpp"
#include "cloud/prosody_records.hpp"
#include "pronunciation/fidelity.hpp"
#include "speech/generation/cloud_generation.hpp"

namespace lumora {
class App;
namespace commands {
class AppState;
}
} // namespace lumora

namespace lumora::commands::prosody {

inline constexpr const char *kCardProgressEvent = "prosody-card-progress";
inline constexpr double kMaxGapSecs = 30.0;
inline constexpr double kMaxSpanSecs = 1500.0;
inline constexpr double kClipMarginSecs = 0.2;
inline constexpr double kMinClipSecs = 0.1;

// ---- cue analysis ----------------------------------------------------------------------------

struct ProsodyCue {
    std::string text; // normalised
    double start = 0.0;
    double end = 0.0;
};

// The text's pieces between runs of Unicode white space, joined with one space.
std::string normalize_cue_text(std::string_view text);

// Half-open index ranges [first, last) over cues sorted by start: a new range begins at a cue
// starting more than `max_gap_secs` after the previous cue's end, or ending more than
// `max_span_secs` after the start of the range's first cue.
std::vector<std::pair<std::size_t, std::size_t>>
group_cues_for_prosody(const std::vector<ProsodyCue> &cues, double max_gap_secs,
                       double max_span_secs);

// The audio sent with a group: its first cue's start and last cue's end widened by 0.2 s, kept
// inside [0, audio duration], at least 0.1 s long.
struct ClipWindow {
    double start = 0.0;
    double duration = 0.0;
};
ClipWindow clip_window(std::span<const ProsodyCue> group, double audio_secs);

// The cue list of a request: one {"end", "start", "text"} per cue, times relative to the clip.
nlohmann::json prosody_segments_json(std::span<const ProsodyCue> group, double clip_start,
                                     double clip_duration);

std::size_t submitted_token_count(std::span<const ProsodyCue> cues);
std::size_t returned_word_count(const prosody_api::AnalysisResult &result);

// One word list per cue: each timed word goes to the first cue whose [start, end] holds its
// midpoint (times shifted by `offset_secs`); words in no cue are dropped; each list by start.
std::vector<std::vector<prosody_api::PreparedWord>>
route_words_to_cues(const prosody_api::AnalysisResult &result, std::span<const ProsodyCue> cues,
                    double offset_secs);

struct ProsodyCardProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
void to_json(nlohmann::ordered_json &j, const ProsodyCardProgress &p);

// ---- the reference clip of a comparison ------------------------------------------------------

// The length of the sound of the "data" chunk of RIFF WAVE bytes (bounded by the bytes there);
// none when the bytes are not such a file or hold no "data" chunk.
std::optional<std::size_t> wav_data_length(std::string_view bytes);

// The bytes of a 16 kHz mono WAV of [start_ms, end_ms) of the media's audio. Throws Error:
// "ffmpeg not found ...", "empty segment", the converter's failures, "read reference clip: {}",
// "reference clip is empty". The clip is cut in a private temporary folder, gone afterwards.
std::string extract_segment_wav_16k(const std::string &video_path, std::int64_t start_ms,
                                    std::int64_t end_ms);

// ---- comparison replies ----------------------------------------------------------------------

struct WordPhonemes {
    std::string text;
    std::vector<prosody_api::PhonemeScore> phonemes;
    std::optional<std::string> expected_word;
    std::optional<double> align_confidence;
};
void to_json(nlohmann::ordered_json &j, const WordPhonemes &w);

// {"phoneme_breakdown", "report", "source": "prosody_compare"}, keys sorted at every level.
nlohmann::json prosody_raw_json(const std::vector<WordPhonemes> &phoneme_breakdown,
                                const prosody_api::CompareReport &report);

struct ProsodyCompareResult {
    prosody_api::CompareReport report;
    fidelity::FidelityResult fidelity;
    std::vector<WordPhonemes> phoneme_breakdown;
    std::optional<std::int64_t> attempt_id;
    std::optional<float> accuracy;

    // Everything but the attempt id, which the caller sets once the attempt is stored.
    static ProsodyCompareResult from_outcome(const prosody_api::CompareOutcome &outcome);
};
void to_json(nlohmann::ordered_json &j, const ProsodyCompareResult &r);

// The reply of the pronunciation assessment commands.
struct PronunciationAttemptOut {
    std::int64_t id = 0;
    std::optional<float> accuracy_score;
    std::optional<float> fluency_score;
    std::optional<float> completeness_score;
    std::optional<float> pron_score;
    std::optional<std::string> display_text;
    std::string status;
    nlohmann::json raw;
};
void to_json(nlohmann::ordered_json &j, const PronunciationAttemptOut &a);

// ---- commands --------------------------------------------------------------------------------

bool has_prosody_words(AppState &state, std::int64_t video_id);

// The bodies, with the clock and the meter replaceable.
std::uint64_t run_subtitle_prosody_analysis(App &app, AppState &state, std::int64_t video_id,
                                            const std::string &video_path,
                                            const std::vector<std::int64_t> &subtitle_ids,
                                            const std::string &access_token,
                                            const std::optional<std::string> &whisper_model,
                                            const generation::CloudDeps &deps);
ProsodyCompareResult run_subtitle_prosody_compare(App &app, AppState &state,
                                                  std::int64_t subtitle_id,
                                                  const std::string &audio_path,
                                                  const std::string &reference_text,
                                                  const std::optional<std::string> &access_token,
                                                  const generation::CloudDeps &deps);

std::uint64_t analyze_subtitle_prosody(App &app, AppState &state, std::int64_t video_id,
                                       std::string video_path,
                                       std::vector<std::int64_t> subtitle_ids,
                                       std::string access_token,
                                       std::optional<std::string> whisper_model);
ProsodyCompareResult subtitle_prosody_compare(App &app, AppState &state, std::int64_t subtitle_id,
                                              std::string audio_path, std::string reference_text,
                                              std::optional<std::string> access_token);

} // namespace lumora::commands::prosody
