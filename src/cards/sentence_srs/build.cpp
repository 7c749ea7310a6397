/*
 * Turns subtitle cues and ready clips into sentence-card records in memory, and scores typed
 * dictation against them. Drafts and finished cards both pass through build_card, which gives the
 * id, the first learning state and the creation time; the callers then add what belongs to their
 * stage. The database is read for cues and for the study language. The one piece of shared state
 * is the id counter inside build_card. A dictation check first picks its reference text and
 * language, then scores the typed text, then derives the rating from that score.
 */
#include "cards/sentence_srs/build.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "cards/card.hpp"
#include "library/content_lang.hpp"
#include "subtitles/cue_markup.hpp"
#include "subtitles/cue_store.hpp"

namespace lumora::sentence_srs {
namespace {

std::int64_t clock_nanos() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::max<std::int64_t>(ns, 0);
}

// Both validators rest on this exact, case-sensitive match, so a new kind must be added here or
// they refuse it.
bool known_kind(std::string_view kind) { return kind == kKindVuverodiv || kind == kKindDictation; }

} // namespace

std::string card_id_at(std::int64_t nanos, std::uint64_t counter) {
    // The mask keeps the tail at four digits: nanos 1 with counter 65537 gives a tail of 0001, so
    // "sc_00000000000000010001". Two ids of the same nanosecond repeat only when their counters
    // are a multiple of 65536 apart.
    return fmt::format("sc_{:016x}{:04x}",
                       static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)),
                       counter & 0xffff);
}

SentenceCard build_card(std::optional<std::int64_t> video_id, std::int64_t subtitle_id,
                        std::string text, std::int64_t start_ms, std::int64_t end_ms,
                        std::string_view source, std::optional<float> last_score,
                        std::string_view status, std::optional<std::string> segments_json,
                        std::string_view card_kind) {
    // One counter for every thread: two cards of one clock tick must still get two ids, or the
    // insert that ignores duplicates would drop one without a word.
    static std::atomic<std::uint64_t> counter{0};
    // Relaxed order is enough: the atomic add alone hands out distinct numbers, and no other data
    // is published through the counter.
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    SentenceCard c;
    c.card_id = card_id_at(clock_nanos(), n);
    c.video_id = video_id;
    c.subtitle_id = subtitle_id;
    c.text = std::move(text);
    c.start_ms = start_ms;
    c.end_ms = end_ms;
    c.source = source;
    c.last_score = last_score;
    c.learning_state = "New";
    c.created_at = vocabulary::card::now_ms();
    c.status = status;
    c.segments_json = std::move(segments_json);
    c.card_kind = card_kind;
    return c;
}

SentenceCard build_mined_draft(const db::Database &db, const std::vector<std::int64_t> &ids) {
    // Also guards the front() and back() calls below, which need at least one cue.
    if (ids.empty())
        throw Error(kNoSubtitlesSelected);
    std::vector<db::models::Subtitle> cues;
    cues.reserve(ids.size());
    for (std::int64_t id : ids)
        cues.push_back(db::get_subtitle(db, id));
    // Cues with equal starts keep the order of the ids: starts 5, 2, 5 become 2, then the first 5,
    // then the second.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const auto &a, const auto &b) { return a.start_time < b.start_time; });

    std::string text;
    std::vector<SubtitleSegment> segments;
    for (const auto &cue : cues) {
        // The language is resolved per cue, from that cue's own video, because the ids need not
        // share one.
        std::string trimmed(utf8::trim(
            srt::cue_words_text(cue.text, content_lang::resolve_for_video(db, cue.video_id))));
        // A blank cue adds neither a segment nor a second space: "Hi", "", "there" becomes "Hi
        // there".
        if (trimmed.empty())
            continue;
        if (!text.empty())
            text += ' ';
        // Must come before the move below, which leaves trimmed without a dependable value.
        text += trimmed;
        segments.push_back({cue.id, std::move(trimmed), vocabulary::card::cue_ms(cue.start_time),
                            vocabulary::card::cue_ms(cue.end_time)});
    }
    if (text.empty())
        throw Error(kSelectionEmpty);
    // Taken from the whole sorted list, blank cues included: a blank cue at 1000 ms before a
    // worded one at 2000 ms makes the draft start at 1000.
    const auto &first = cues.front();
    return build_card(first.video_id, first.id, std::move(text),
                      vocabulary::card::cue_ms(first.start_time),
                      vocabulary::card::cue_ms(cues.back().end_time), kSourceMined, std::nullopt,
                      kStatusPending, segments_to_json(segments), kKindVuverodiv);
}

std::vector<SentenceCard>
finished_cards(const std::optional<std::int64_t> &video_id, const std::vector<std::string> &kinds,
               std::int64_t subtitle_id, const std::string &text, std::int64_t start_ms,
               std::int64_t end_ms, const std::string &clip_audio_path,
               const std::optional<std::string> &clip_image_path,
               const std::string &context_audio_path, const std::string &context_text) {
    std::vector<SentenceCard> out;
    out.reserve(kinds.size());
    for (const auto &kind : kinds) {
        // The text is copied, not moved, since the next kind needs it again. Each card gets its
        // own id, and a repeated kind yields a second card. Kinds are taken as given;
        // validate_kinds is the check for them.
        auto c = build_card(video_id, subtitle_id, text, start_ms, end_ms, kSourceMined,
                            std::nullopt, kStatusReady, std::nullopt, kind);
        c.clip_audio_path = clip_audio_path;
        c.clip_image_path = clip_image_path;
        // Assigning a plain string makes the optional present even when the string is empty, so of
        // these clips only the image can be absent.
        c.context_audio_path = context_audio_path;
        c.context_text = context_text;
        out.push_back(std::move(c));
    }
    return out;
}

void validate_kinds(const std::vector<std::string> &kinds) {
    if (kinds.empty())
        throw Error(kNoKindsSelected);
    for (const auto &kind : kinds)
        if (!known_kind(kind))
            throw Error(kUnknownKindPrefix + kind);
}

std::optional<std::string> validate_stat_kind(const std::optional<std::string> &kind) {
    if (kind && !known_kind(*kind))
        throw Error(kUnknownKindPrefix + *kind);
    return kind;
}

std::string_view dictation_rating(float accuracy) {
    // The tests run from the top down, so the first bound reached wins: 99.9 is "Good" and 89.9 is
    // "Hard". A NaN fails all three and ends as "Again".
    if (accuracy >= 100.0f)
        return "Easy";
    if (accuracy >= 90.0f)
        return "Good";
    if (accuracy >= 70.0f)
        return "Hard";
    return "Again";
}

DictationReference dictation_reference(const db::Database &db, const SentenceCard &card) {
    DictationReference out{card.text, card.video_id
                                          ? content_lang::resolve_for_video(db, *card.video_id)
                                          : content_lang::resolve_global(db)};
    std::optional<db::models::Subtitle> cue;
    try {
        cue = db::get_subtitle(db, card.subtitle_id);
    } catch (const std::exception &) {
        return out; // the cue is gone: the card's own text is all there is
    }
    // Compares the words in the trimmed form that build_mined_draft stores. A card joined from
    // "Hi" and "there" does not equal its first cue "Hi", so it keeps its own text; a match swaps
    // in the cue's stored text with its markup.
    if (utf8::trim(srt::cue_words_text(cue->text, out.language)) == card.text)
        out.text = std::move(cue->text);
    return out;
}

DictationCheckResult dictation_check_inner(std::string_view reference, std::string_view typed,
                                           std::string_view language) {
    DictationCheckResult r;
    r.tokens = dictation::score_dictation(reference, typed, language);
    // Extra words have no reference word, so they count neither for nor against.
    r.accuracy_score = dictation::dictation_accuracy(r.tokens);
    r.suggested_rating = dictation_rating(r.accuracy_score);
    return r;
}

} // namespace lumora::sentence_srs
