/*
 * Builds the closing result of a speaking evaluation: a Markdown report and a list of candidate
 * words. The report comes from the evaluation alone, while the words are taken from the video's
 * subtitles and not from what the learner said. Subtitles that cannot be read fail the call; a
 * missing title does not.
 */
#include "words/conversation_note.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cards/extractor.hpp"
#include "library/content_lang.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"

namespace lumora::voice_chat {

VoiceFinalizeResult build_finalize_result(const db::Database &db, std::int64_t video_id,
                                          const VoiceEvalResult &e) {
    // Stays empty without measurements, so the section disappears from the report. Its leading
    // line break makes the blank line between the pronunciation feedback and the heading.
    std::string acoustic;
    if (e.acoustic) {
        const auto &a = *e.acoustic;
        acoustic = fmt::format("\n### Acoustic measurements\n- Speech rate: {:.0f} wpm\n- Long "
                               "pauses (>1.5s): {}\n- Average pause: {:.0f} ms\n- Fillers "
                               "(um/uh/er): {}\n- Speaking time: {:.1f}s \u00B7 {} words\n",
                               a.speech_rate_wpm, a.long_pause_count, a.avg_pause_ms,
                               a.filler_count, a.user_speech_seconds, a.user_word_count);
    }
    VoiceFinalizeResult result;
    // The placeholders are filled by position: band before feedback for each of the five parts,
    // then the acoustic section last. A new part has to be added at the same place in both lists.
    result.study_note_markdown = fmt::format(
        "# IELTS Speaking Evaluation\n\n## Overall \u2014 Band {}\n{}\n\n## Fluency & Coherence "
        "\u2014 Band {}\n{}\n\n## Lexical Resource \u2014 Band {}\n{}\n\n## Grammatical Range and "
        "Accuracy \u2014 Band {}\n{}\n\n## Pronunciation \u2014 Band {}\n{}\n{}",
        e.overall_band, e.overall_feedback, e.fluency_band, e.fluency_feedback, e.lexical_band,
        e.lexical_feedback, e.grammar_band, e.grammar_feedback, e.pronunciation_band,
        e.pronunciation_feedback, acoustic);
    std::vector<db::models::Subtitle> cues;
    try {
        cues = db::get_subtitles(db, video_id);
    } catch (const std::exception &ex) {
        throw Error(fmt::format("get_subtitles: {}", ex.what()));
    }
    // The title is only passed on to the extractor, so a failed or empty lookup leaves it blank.
    std::string title;
    try {
        title = db::get_media_title(db, video_id).value_or("");
    } catch (const std::exception &) {
    }
    std::unordered_set<std::string> seen;
    const std::string language = content_lang::resolve_for_video(db, video_id);
    // Words keep the order of their first appearance: "run", "walk", "run" gives "run", "walk".
    // `insert` copies the word into the set before the move empties it, so the two steps must stay
    // in this order.
    for (const auto &cue : cues)
        for (auto &card :
             vocabulary::extractor::extract_from_subtitle(video_id, title, cue, language))
            if (seen.insert(card.target_word).second)
                result.candidate_words.push_back(std::move(card.target_word));
    return result;
}

} // namespace lumora::voice_chat
