/*
 * Runs the sentence card commands on top of the card database, the scheduler, the speech routines
 * and ffmpeg. Rating and previewing read the stored card, turn it into scheduler input and differ
 * in that only rating writes back. Mining goes through a pending draft row: the draft is stored,
 * read back, cut into clips and a frame, turned into finished cards and then deleted, whether or
 * not the cutting worked. Speech and ffmpeg work goes through one helper that keeps a routine's
 * own failure apart from a broken task.
 */
#include "commands/cards/sentence_cards.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cards/card.hpp"
#include "cards/scheduler.hpp"
#include "cards/sentence_srs/build.hpp"
#include "cards/sentence_srs/drafts.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "commands/media/conversion.hpp"
#include "commands/table.hpp"
#include "library/content_lang.hpp"
#include "library/videos.hpp"
#include "media/ffmpeg.hpp"
#include "subtitles/cue_markup.hpp"
#include "subtitles/cue_store.hpp"
#include "voice/speech.hpp"

namespace lumora::commands {

std::vector<CommandSpec> sentence_cards_commands() {
    using namespace sentence_cards;
    constexpr auto Text = FailureType::Text;
    // Each key list follows the parameter order of its function, so the two have to be changed
    // together.
    return {
        {"sentence_srs_add", Async, Text, handler(&sentence_srs_add, {"state", "subtitleId"})},
        {"sentence_srs_dictation_check", Async, Text,
         handler(&sentence_srs_dictation_check, {"state", "cardId", "typedText"})},
        {"sentence_srs_get_all_due", Async, Text,
         handler(&sentence_srs_get_all_due, {"state", "deckId", "defaultOnly"})},
        {"sentence_srs_list", Async, Text, handler(&sentence_srs_list, {"state"})},
        {"sentence_srs_count", Async, Text, handler(&sentence_srs_count, {"state"})},
        {"sentence_srs_delete", Async, Text, handler(&sentence_srs_delete, {"state", "cardId"})},
        {"sentence_srs_rate", Async, Text,
         handler(&sentence_srs_rate, {"state", "cardId", "rating"})},
        {"sentence_srs_preview_intervals", Async, Text,
         handler(&sentence_srs_preview_intervals, {"state", "cardId"})},
        {"sentence_srs_play_tts", Async, Text,
         handler(&sentence_srs_play_tts, {"state", "cardId"})},
        {"sentence_card_update", Async, Text,
         handler(&sentence_card_update, {"state", "cardId", "text", "note", "deckId", "tags"})},
        {"sentence_mine_create", Async, Text,
         handler(&sentence_mine_create, {"state", "subtitleIds", "targetSubtitleId", "kinds"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::sentence_cards {
namespace {

namespace fs = std::filesystem;
namespace scheduler = vocabulary::scheduler;
using sentence_srs::SentenceCard;
using sentence_srs::SentenceStudyCard;

// The values are matched by position, so their order must stay that of CardSchedule's fields.
// Learning state and step index are not part of it; callers pass those to the scheduler
// separately.
scheduler::CardSchedule schedule_of(const SentenceCard &card) {
    return {card.last_review_ms, card.stability, card.difficulty, card.interval_days};
}

// Takes the list by value so that each card can be moved into its study form instead of copied;
// the order of the cards is kept.
std::vector<SentenceStudyCard> study_cards(std::vector<SentenceCard> cards) {
    std::vector<SentenceStudyCard> out;
    out.reserve(cards.size());
    for (auto &c : cards)
        out.push_back(SentenceStudyCard::from(std::move(c)));
    return out;
}

// The failure of a blocking task itself rather than of the routine it ran.
class TaskFailed : public Error {
  public:
    using Error::Error;
};

// A blocking step: the routine's own failures (run-time errors: its texts, a program that could
// not start or ran too long) pass as they are; anything else means the task itself broke and is
// worded "{label}: {}".
template <typename F> auto blocking(const char *label, F &&f) -> decltype(f()) {
    try {
        return runtime::run_blocking(std::forward<F>(f));
    } catch (const std::runtime_error &) {
        // This handler has to stay ahead of the one for std::exception, its base class, or a
        // routine's own text would gain the label. As an example, a std::logic_error saying "x" in
        // the clip step comes out as "clip task: x", while a std::runtime_error saying "x" stays
        // "x".
        throw;
    } catch (const std::exception &e) {
        throw TaskFailed(fmt::format("{}: {}", label, e.what()));
    } catch (...) {
        throw TaskFailed(fmt::format("{}: unknown failure", label));
    }
}

// A folder that exists already is no error, so mine_create_inner and materialize can both call
// this for the same path.
void make_mines_folder(const fs::path &mines) {
    std::error_code ec;
    fs::create_directories(mines, ec);
    if (ec)
        throw Error("mkdir: " + ec.message());
}

std::string path_text(const fs::path &p) { return utf8::lossy(p.string()); }

// A stretch of the source media in milliseconds. The comparison lets materialize notice that
// target and context are the same stretch.
struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const Span &) const = default;
};

} // namespace

std::string sentence_srs_add(AppState &state, std::int64_t subtitle_id) {
    // A cue that has a card is answered with a marker, not an exception, and before the cue is
    // even read.
    if (db::sentence_card_exists(state.db, subtitle_id))
        return sentence_srs::kExists;
    const auto cue = db::get_subtitle(state.db, subtitle_id);
    // The language comes from the cue's video and decides how the cue's text is turned into words.
    // The blank check below looks at this result, not at the raw cue, so a cue with nothing left
    // after trimming gets no card.
    std::string text(utf8::trim(
        srt::cue_words_text(cue.text, content_lang::resolve_for_video(state.db, cue.video_id))));
    if (text.empty())
        throw Error(sentence_srs::kSubtitleEmpty);
    // Stored as ready at once; unlike a mined card it has no draft stage and no clips to wait for.
    auto card = sentence_srs::build_card(
        cue.video_id, cue.id, std::move(text), vocabulary::card::cue_ms(cue.start_time),
        vocabulary::card::cue_ms(cue.end_time), sentence_srs::kSourceManual, std::nullopt,
        sentence_srs::kStatusReady, std::nullopt, sentence_srs::kKindVuverodiv);
    db::sentence_insert_card(state.db, card);
    return card.card_id;
}

sentence_srs::DictationCheckResult sentence_srs_dictation_check(AppState &state,
                                                                const std::string &card_id,
                                                                const std::string &typed_text) {
    const auto card = db::sentence_get_card(state.db, card_id);
    const auto reference = sentence_srs::dictation_reference(state.db, card);
    // The reference supplies both the text to compare with and the language the comparison is told
    // to use.
    return sentence_srs::dictation_check_inner(reference.text, typed_text, reference.language);
}

std::vector<SentenceStudyCard> sentence_srs_get_all_due(AppState &state,
                                                        const std::optional<std::string> &deck_id,
                                                        const std::optional<bool> &default_only) {
    // An absent flag counts as false.
    return study_cards(
        db::sentence_get_all_due_cards(state.db, deck_id, default_only.value_or(false)));
}

std::vector<SentenceStudyCard> sentence_srs_list(AppState &state) {
    return study_cards(db::sentence_list_cards(state.db));
}

std::pair<std::int64_t, std::int64_t> sentence_srs_count(AppState &state) {
    return db::sentence_count_all(state.db);
}

void sentence_srs_delete(AppState &state, const std::string &card_id) {
    db::sentence_delete_card(state.db, card_id);
}

sentence_srs::SentenceRateResult sentence_srs_rate(AppState &state, const std::string &card_id,
                                                   const std::string &rating) {
    // This copy is read before the update, so further down it still holds the state the card had
    // when it was rated, which is what the review log records.
    const auto card = db::sentence_get_card(state.db, card_id);
    const auto before = scheduler::learning_state_from_text(card.learning_state);
    const auto next =
        scheduler::schedule_card(schedule_of(card), before, card.current_step_index, rating);
    const std::string_view state_text = scheduler::learning_state_text(next.state);
    db::sentence_update_card_state(state.db, card_id, next.stability, next.difficulty,
                                   next.interval_days, next.last_review_ms, state_text, next.step,
                                   next.due_ms);
    // The new schedule is already stored here. If a log failure reached the caller, a repeated
    // call would advance the card a second time, so it is only reported on stderr.
    try {
        db::sentence_log_review(state.db, card_id, rating, card.learning_state,
                                vocabulary::card::now_ms());
    } catch (const std::exception &e) {
        // The card stays advanced; only this rating's log and its reward chance are lost.
        std::fprintf(stderr, "[sentence_srs] review log for %s dropped: %s\n",
                     logging::escape_line_breaks(card_id).c_str(), e.what());
    }
    return {std::string(state_text), next.step, next.due_ms};
}

std::array<std::int64_t, 4> sentence_srs_preview_intervals(AppState &state,
                                                           const std::string &card_id) {
    const auto card = db::sentence_get_card(state.db, card_id);
    // Gives the scheduler the same schedule, state and step that sentence_srs_rate would, so the
    // preview starts from the same point as a real rating.
    return scheduler::preview_intervals(schedule_of(card),
                                        scheduler::learning_state_from_text(card.learning_state),
                                        card.current_step_index);
}

void sentence_srs_play_tts(AppState &state, const std::string &card_id) {
    const auto card = db::sentence_get_card(state.db, card_id);
    // Stays empty when synthesis fails with a run-time error, and that alone selects the direct
    // speech at the end.
    std::optional<std::string> clip;
    try {
        clip = blocking("TTS thread",
                        [&] { return voice_chat::synthesize_to_file(card.text, card.card_id); });
    } catch (const TaskFailed &) {
        // Caught ahead of the wider handler so that a broken task fails the command instead of
        // being taken for a voice without a clip.
        throw;
    } catch (const std::runtime_error &) {
        // No clip from the card voice: the text is spoken directly below.
    }
    // Once a clip exists there is no second attempt: a playback failure goes to the caller and the
    // text is not spoken directly.
    if (clip)
        return blocking("Playback thread", [&] { voice_chat::play_wav_file(*clip); });
    blocking("TTS fallback thread", [&] { voice_chat::speak_text(card.text, std::nullopt, 1.0f); });
}

void sentence_card_update(AppState &state, const std::string &card_id, const std::string &text,
                          const std::optional<std::string> &note,
                          const std::optional<std::string> &deck_id,
                          const std::vector<std::string> &tags) {
    // An empty list is stored as "[]", not as an absent value.
    const std::string tags_json = nlohmann::json(tags).dump();
    db::sentence_update_card_fields(state.db, card_id, utf8::trim(text),
                                    vocabulary::card::note_or_none(note), deck_id, tags_json);
}

// ---- mining --------------------------------------------------------------------------------

sentence_srs::MaterializeResult sentence_mine_create(AppState &state,
                                                     const std::vector<std::int64_t> &subtitle_ids,
                                                     std::int64_t target_subtitle_id,
                                                     const std::vector<std::string> &kinds) {
    // The folder is settled here and passed in, so the inner routine can work with any folder it
    // is given.
    return mine_create_inner(state, paths::app_data_dir() / kMinesFolder, subtitle_ids,
                             target_subtitle_id, kinds);
}

sentence_srs::MaterializeResult mine_create_inner(AppState &state, const fs::path &mines,
                                                  const std::vector<std::int64_t> &subtitle_ids,
                                                  std::int64_t target_subtitle_id,
                                                  const std::vector<std::string> &kinds) {
    // The folder, the kinds and the selection are all dealt with before the draft row is written,
    // so a failure in one of them leaves no row to clean up. Once the row is in, materialize_draft
    // takes over its removal.
    make_mines_folder(mines);
    sentence_srs::validate_kinds(kinds);
    const auto draft = sentence_srs::build_mined_draft(state.db, subtitle_ids);
    db::sentence_insert_card(state.db, draft);
    return materialize_draft(state, draft.card_id, mines, kinds, target_subtitle_id);
}

namespace {

// Does the mining work from the stored draft and throws on failure without tidying up;
// materialize_draft wraps it for that.
sentence_srs::MaterializeResult materialize(AppState &state, const std::string &draft_id,
                                            const fs::path &mines,
                                            const std::vector<std::string> &kinds,
                                            std::int64_t target_subtitle_id) {
    const auto draft = db::sentence_get_card(state.db, draft_id);
    if (!draft.video_id)
        throw Error(sentence_srs::kNotTiedToMedia);
    const auto source = db::get_video_path(state.db, *draft.video_id);
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is reported as
    // unavailable media, just like a missing one.
    if (!source || !fs::exists(*source, ec))
        throw Error(sentence_srs::kSourceMediaUnavailable);
    make_mines_folder(mines);
    // Without segments, the target keeps the whole context's text and range set below.
    const auto segments =
        draft.segments_json ? sentence_srs::segments_from_json(*draft.segments_json) : std::nullopt;

    Span context;
    context.start = std::max<std::int64_t>(draft.start_ms, 0);
    // The minimum is applied first, then the cap. From a start of 10000, an end of 10050 becomes
    // 10200 and an end of 50000 becomes 40000, so an overlong selection loses its tail.
    context.end = std::min(std::max(draft.end_ms, context.start + kLeastClipMs),
                           context.start + kMostContextMs);
    std::string target_text = draft.text;
    Span target = context;
    if (segments) {
        // The first segment with the target's id wins. If none has it, the target stays equal to
        // the context.
        for (const auto &s : *segments) {
            if (s.id != target_subtitle_id)
                continue;
            target_text = s.text;
            target.start = std::max<std::int64_t>(s.start_ms, 0);
            // Only the minimum length applies here: 4000 to 4100 becomes 4000 to 4200, while the
            // 30-second cap is the context's alone.
            target.end = std::max(s.end_ms, target.start + kLeastClipMs);
            break;
        }
    }

    // The files are named after the draft's id, not the finished cards' ids; those cards refer to
    // them by path.
    const fs::path context_clip = mines / fmt::format("{}.mp3", draft.card_id);
    const fs::path frame = mines / fmt::format("{}.jpg", draft.card_id);
    // When both cover, say, 10000 to 12000, one file serves as both clips and the second cut is
    // skipped. Otherwise the subtitle id in the name keeps the two files apart.
    const bool shared = target == context;
    const fs::path target_clip =
        shared ? context_clip : mines / fmt::format("{}_{}.mp3", draft.card_id, target_subtitle_id);

    // Capturing by reference works because blocking returns only after the task has ended. A
    // failed audio cut ends the whole step; a failed frame does not.
    blocking("clip task", [&] {
        const auto ffmpeg = ffmpeg::find_ffmpeg();
        if (!ffmpeg)
            throw Error(conversion::kConverterNotFound);
        ffmpeg::ffmpeg_clip_audio(*ffmpeg, *source, context.start, context.end,
                                  context_clip.string());
        try {
            // The picture comes from the middle of the context: for 10000 to 14000 that is 12000.
            ffmpeg::ffmpeg_grab_frame(*ffmpeg, *source,
                                      context.start + (context.end - context.start) / 2,
                                      frame.string());
        } catch (const std::exception &e) {
            // A card without its picture is still a card.
            std::fprintf(stderr, "[sentence_srs] frame for %s not made: %s\n",
                         draft.card_id.c_str(), e.what());
        }
        if (!shared)
            ffmpeg::ffmpeg_clip_audio(*ffmpeg, *source, target.start, target.end,
                                      target_clip.string());
    });

    std::optional<std::string> frame_path;
    // The file itself is checked because the task swallows a frame failure; without a file the
    // cards get no picture path.
    if (fs::exists(frame, ec))
        frame_path = path_text(frame);
    auto cards = sentence_srs::finished_cards(
        draft.video_id, kinds, target_subtitle_id, target_text, target.start, target.end,
        path_text(target_clip), frame_path, path_text(context_clip), draft.text);
    sentence_srs::MaterializeResult result;
    for (const auto &c : cards) {
        // Each card is read back after its insert, so the caller sees the stored row. Reaching
        // this loop means the audio cuts went through.
        db::sentence_insert_card(state.db, c);
        result.cards.push_back(SentenceStudyCard::from(db::sentence_get_card(state.db, c.card_id)));
    }
    result.context_audio_path = path_text(context_clip);
    result.context_text = draft.text;
    return result;
}

// After a failure the clips made so far go with the draft (unless a card made from them keeps
// them); the finished cards keep all of them.
void delete_draft(AppState &state, const fs::path &mines, const std::string &draft_id,
                  bool failed) {
    // Nothing derived from std::exception leaves this function, so clean-up can neither replace
    // the failure being handled nor turn finished cards into an error.
    try {
        if (failed)
            sentence_srs::remove_draft(state.db, mines, draft_id);
        else
            db::sentence_delete_card(state.db, draft_id);
    } catch (const std::exception &e) {
        // Being pending, a draft left behind stays out of every list, due list and count.
        std::fprintf(stderr, "[sentence_srs] draft %s not removed: %s\n", draft_id.c_str(),
                     e.what());
    }
}

} // namespace

sentence_srs::MaterializeResult materialize_draft(AppState &state, const std::string &draft_id,
                                                  const fs::path &mines,
                                                  const std::vector<std::string> &kinds,
                                                  std::int64_t target_subtitle_id) {
    // Declared outside the try block so that the result outlives it and the successful clean-up
    // can run after it, out of reach of the failure handler.
    sentence_srs::MaterializeResult result;
    try {
        result = materialize(state, draft_id, mines, kinds, target_subtitle_id);
    } catch (...) {
        delete_draft(state, mines, draft_id, true);
        // Passes on the original exception, whatever its type, once the draft has been dealt with.
        throw;
    }
    delete_draft(state, mines, draft_id, false);
    return result;
}

} // namespace lumora::commands::sentence_cards
