/*
 * Rebuilds a video's cues from stored word timings: words and cues are read, coverage is checked,
 * the words are merged, and the result is stored and read back. Both checks throw before anything
 * is written.
 */
#include "speech/generation/regroup.hpp"

#include <cmath>

#include "base/error.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/merge.hpp"
#include "subtitles/word_rows.hpp"

namespace lumora::commands::generation {

bool words_cover_all_cues(const std::vector<std::pair<std::int64_t, std::int64_t>> &words,
                          const std::vector<std::pair<double, double>> &cues) {
    for (const auto &[start, end] : cues) {
        auto cs = static_cast<std::int64_t>(std::llround(start * 1000.0));
        auto ce = static_cast<std::int64_t>(std::llround(end * 1000.0));
        bool covered = false;
        for (const auto &[ws, we] : words) {
            // Both comparisons are strict: a cue from 1.0 to 2.0 s becomes 1000 to 2000 ms, so a
            // word 900 to 1000 misses it and one 900 to 1001 covers it.
            if (we > cs && ws < ce) {
                covered = true;
                break;
            }
        }
        if (!covered)
            return false;
    }
    // Also reached with no cues at all, so a video that has words but no cues yet can be rebuilt.
    return true;
}

std::vector<db::models::Subtitle> rebuild_cues_from_words(const db::Database &db,
                                                          std::int64_t video_id) {
    auto words = db::get_words(db, video_id);
    if (words.empty())
        throw Error("No word data found. Run transcription first to generate subtitles.");
    auto cues = db::get_subtitles(db, video_id);
    std::vector<std::pair<std::int64_t, std::int64_t>> word_spans;
    word_spans.reserve(words.size());
    for (const auto &w : words)
        word_spans.emplace_back(w.start_time, w.end_time);
    std::vector<std::pair<double, double>> cue_spans;
    cue_spans.reserve(cues.size());
    for (const auto &c : cues)
        cue_spans.emplace_back(c.start_time, c.end_time);
    if (!words_cover_all_cues(word_spans, cue_spans))
        throw Error(
            "Word data covers only part of the subtitle track (per-card prosody analysis). Run a "
            "full transcription before regenerating subtitles.");
    auto merged = subtitle_gen::merge_words(words, {0.4, 8.5, 25});
    db::smart_replace_subtitles(db, video_id, merged);
    // Read back instead of returning merged, because edited cues survive the replacement.
    return db::get_subtitles(db, video_id);
}

} // namespace lumora::commands::generation
