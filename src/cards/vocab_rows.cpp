/*
 * Stores, reads, lists, counts and edits vocabulary cards in vocab_cards. Full cards are read
 * through vocab::kCardQuery and map_vocab_card_row, while the two list queries fetch fewer columns
 * and share read_list_head and read_list_tail; in both cases columns are picked by number, so
 * query and reader must change together. Functions that need the connection take it for
 * themselves, and a caller lets go of its own before calling one. Adding a typed card runs in a
 * fixed order: find the notebook, look for the word, insert, then set the deck.
 */
#include "cards/vocab_rows.hpp"

#include "cards/due_conditions.hpp"
#include "cards/scheduler.hpp"
#include "db/strict_row.hpp"
#include "library/videos.hpp"

namespace lumora::db {
namespace {

using vocabulary::card::CardListItem;
using vocabulary::card::VocabCard;

using strict::parse_tags;
using strict::Row;

// Keeps the order of the statement; no rows give an empty list, and a row that fails to map ends
// the whole read with its error.
std::vector<VocabCard> read_cards(Statement &st) {
    std::vector<VocabCard> out;
    while (st.step())
        out.push_back(vocab::map_vocab_card_row(st));
    return out;
}

// The columns both lists share, from `first` on: note, interval, last review, creation, audio.
void read_list_head(const Row &r, CardListItem &c) {
    c.card_id = r.text(0);
    c.target_word = r.text(1);
    c.sentence = r.text(2);
    c.user_note = r.opt_text(3);
    c.interval_days = r.low32(4);
    c.last_review_ms = r.opt_int(5);
    c.created_at = r.integer(6);
    // Only whether a path is stored is passed on; the file itself is not looked up.
    c.has_audio = r.opt_text(7).has_value();
}

// media_file .. suspended_at, the tail both lists share, starting at column `at`.
void read_list_tail(const Row &r, int at, CardListItem &c) {
    // Takes the ten columns from at to at + 9. The per-media list starts at 8 and ends at 17, and
    // the global one starts at 11 and ends at 20, each being the last column of its query.
    c.media_path = r.opt_text(at);
    c.media_kind = r.opt_text(at + 1);
    c.ipa_us = r.opt_text(at + 2);
    c.ipa_uk = r.opt_text(at + 3);
    c.has_audio_us = r.opt_text(at + 4).has_value();
    c.has_audio_uk = r.opt_text(at + 5).has_value();
    // The list item holds the parsed grammar, whereas map_vocab_card_row keeps the stored text as
    // it is.
    c.grammar = vocabulary::grammar::parse_stored(r.opt_text(at + 6));
    c.generated_sentence = r.opt_text(at + 7);
    c.card_type_id = r.opt_text(at + 8);
    c.suspended_at = r.opt_int(at + 9);
}

// The first eight columns must stay those of read_list_head and the rest those of read_list_tail,
// with nothing between them.
constexpr const char *kListPerMedia =
    "SELECT card_id, target_word, sentence, user_note, interval_days, last_review_ms, created_at, "
    "audio_path, media_file, media_kind, ipa_us, ipa_uk, audio_us_file, audio_uk_file, grammar, "
    "generated_sentence, card_type_id, suspended_at FROM vocab_cards WHERE media_id = ?1 "
    "ORDER BY created_at DESC";

// Deck id, deck name and tags sit between the shared head and tail, at columns 8 to 10. The LEFT
// JOIN keeps cards without a deck, whose deck name is then NULL.
constexpr const char *kListGlobal =
    "SELECT vc.card_id, vc.target_word, vc.sentence, vc.user_note, vc.interval_days, "
    "vc.last_review_ms, vc.created_at, vc.audio_path, vc.deck_id, d.name, vc.tags, vc.media_file, "
    "vc.media_kind, vc.ipa_us, vc.ipa_uk, vc.audio_us_file, vc.audio_uk_file, vc.grammar, "
    "vc.generated_sentence, vc.card_type_id, vc.suspended_at "
    "FROM vocab_cards vc LEFT JOIN vocab_decks d ON d.id = vc.deck_id "
    "ORDER BY vc.created_at DESC";

// Deck, tags and suspension are not among the 32 columns, so a new row takes the table's defaults
// for them. With OR IGNORE, a row that breaks a uniqueness rule is skipped without an error, which
// vocab_insert_card detects by the change count.
constexpr const char *kInsert =
    "INSERT OR IGNORE INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
    "surface_form, target_start, target_end, start_ms, end_ms, stability, difficulty, "
    "interval_days, last_review_ms, learning_state, current_step_index, due_at_ms, cached_answer, "
    "user_note, created_at, generated_sentence, audio_path, audio_generated_at, source_title, "
    "media_file, media_kind, ipa_us, ipa_uk, audio_us_file, audio_uk_file, grammar, card_type_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32)";

// Every float has an exact double, so the value is unchanged by the step; an absent one stays
// absent and is stored as NULL.
std::optional<double> widened(const std::optional<float> &v) {
    if (!v)
        return std::nullopt;
    return static_cast<double>(*v);
}

} // namespace

namespace vocab {

// Column 2 is the title to show: the video's own title unless that is missing or empty, then the
// card's source_title, then ''. A video titled '' with source_title 'Notes' gives 'Notes'. It is
// therefore never NULL, as the reader's required text demands. Column 24 repeats source_title
// untouched, so a reader can still tell that it was absent.
const std::string_view kCardQuery =
    "SELECT vc.card_id, vc.media_id, COALESCE(NULLIF(v.title, ''), vc.source_title, ''), "
    "vc.subtitle_id, vc.sentence, vc.target_word, vc.surface_form, vc.target_start, "
    "vc.target_end, vc.start_ms, vc.end_ms, vc.stability, vc.difficulty, vc.interval_days, "
    "vc.last_review_ms, vc.learning_state, vc.current_step_index, vc.due_at_ms, vc.cached_answer, "
    "vc.user_note, vc.created_at, vc.generated_sentence, vc.audio_path, vc.audio_generated_at, "
    "vc.source_title, vc.media_file, vc.media_kind, vc.ipa_us, vc.ipa_uk, vc.audio_us_file, "
    "vc.audio_uk_file, vc.grammar, vc.card_type_id "
    "FROM vocab_cards vc LEFT JOIN videos v ON v.id = vc.media_id";

// The numbers run from 0 to 32 in the order of kCardQuery's select list. Columns read with an opt_
// call may be NULL; the others must hold a value of their type.
VocabCard map_vocab_card_row(const Statement &st) {
    const Row r(st);
    VocabCard c;
    c.card_id = r.text(0);
    c.media_id = r.integer(1);
    c.media_title = r.text(2);
    c.subtitle_id = r.integer(3);
    c.sentence = r.text(4);
    c.target_word = r.text(5);
    c.surface_form = r.text(6);
    c.target_start = r.integer(7);
    c.target_end = r.integer(8);
    c.start_ms = r.integer(9);
    c.end_ms = r.integer(10);
    c.stability = r.opt_real32(11);
    c.difficulty = r.opt_real32(12);
    c.interval_days = r.low32(13);
    c.last_review_ms = r.opt_int(14);
    // A NULL state reads as the same text that vocab_add_manual_card gives a new card.
    c.learning_state = r.opt_text(15).value_or(std::string(
        vocabulary::scheduler::learning_state_text(vocabulary::scheduler::LearningState::New)));
    c.current_step_index = r.low32(16);
    c.due_at_ms = r.opt_int(17);
    c.cached_answer = r.opt_text(18);
    c.user_note = r.opt_text(19);
    c.created_at = r.integer(20);
    c.generated_sentence = r.opt_text(21);
    c.audio_path = r.opt_text(22);
    c.audio_generated_at = r.opt_int(23);
    c.source_title = r.opt_text(24);
    c.media_file = r.opt_text(25);
    c.media_kind = r.opt_text(26);
    c.ipa_us = r.opt_text(27);
    c.ipa_uk = r.opt_text(28);
    c.audio_us_file = r.opt_text(29);
    c.audio_uk_file = r.opt_text(30);
    c.grammar = r.opt_text(31);
    c.card_type_id = r.opt_text(32);
    return c;
}

} // namespace vocab

// Answers whether a row was stored; false means that the insert was ignored and the table is as
// before.
bool vocab_insert_card(const Database &db, const VocabCard &c) {
    auto conn = db.locked_conn();
    auto st = conn->prepare(kInsert);
    // The order is that of ?1 to ?32 in kInsert. The card's media_title is left out because
    // kCardQuery works it out anew at each read.
    st.bind_all(c.card_id, c.media_id, c.subtitle_id, c.sentence, c.target_word, c.surface_form,
                c.target_start, c.target_end, c.start_ms, c.end_ms, widened(c.stability),
                widened(c.difficulty), static_cast<std::int64_t>(c.interval_days), c.last_review_ms,
                c.learning_state, static_cast<std::int64_t>(c.current_step_index), c.due_at_ms,
                c.cached_answer, c.user_note, c.created_at, c.generated_sentence, c.audio_path,
                c.audio_generated_at, c.source_title, c.media_file, c.media_kind, c.ipa_us,
                c.ipa_uk, c.audio_us_file, c.audio_uk_file, c.grammar, c.card_type_id);
    st.run();
    // The count belongs to the latest change on this connection, so it is read while conn is still
    // held, before another statement can replace it.
    return conn->changes() > 0;
}

// An unknown id is an error here, unlike in vocab_existing_card_id, where finding nothing is a
// normal answer.
VocabCard vocab_get_card(const Database &db, std::string_view card_id) {
    static const std::string sql = std::string(vocab::kCardQuery) + " WHERE vc.card_id = ?1";
    auto conn = db.locked_conn();
    auto st = conn->prepare(sql);
    st.bind(1, card_id);
    if (!st.step())
        throw no_rows_error();
    return vocab::map_vocab_card_row(st);
}

// A word counts as present only for the same media and the same cue, so one word may have cards at
// several cues of a video.
std::optional<std::string> vocab_existing_card_id(const Database &db, std::int64_t media_id,
                                                  std::string_view target_word,
                                                  std::int64_t subtitle_id) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT card_id FROM vocab_cards WHERE media_id = ?1 AND "
                            "target_word = ?2 AND subtitle_id = ?3 LIMIT 1");
    st.bind_all(media_id, target_word, subtitle_id);
    if (!st.step())
        return std::nullopt;
    return Row(st).text(0);
}

void vocab_update_card_fields(const Database &db, std::string_view card_id,
                              std::string_view target_word, std::string_view surface_form,
                              std::string_view sentence, std::int64_t target_start,
                              std::int64_t target_end, const std::optional<std::string> &note) {
    // One held connection serves the check and the update, so no other user of that lock can add
    // the same word between them.
    auto conn = db.locked_conn();
    // Only the card id is given, so the media and cue that the duplicate check needs come from the
    // row. This read also reports an unknown id before anything is changed.
    auto st = conn->prepare("SELECT media_id, subtitle_id FROM vocab_cards WHERE card_id = ?1");
    st.bind(1, card_id);
    if (!st.step())
        throw no_rows_error();
    const Row r(st);
    const std::int64_t media_id = r.integer(0);
    const std::int64_t subtitle_id = r.integer(1);
    // Ends the read before the next statement starts; both values have been copied out by now, and
    // r must not be used after this.
    st = Statement();

    // The card itself is left out of the search, so saving it with its word unchanged is no
    // duplicate. If card A becomes "run" while card B at the same cue already has "run", the edit
    // is refused and A keeps its old fields.
    auto other = conn->prepare("SELECT 1 FROM vocab_cards WHERE media_id = ?1 AND "
                               "subtitle_id = ?2 AND target_word = ?3 AND card_id != ?4 LIMIT 1");
    other.bind_all(media_id, subtitle_id, target_word, card_id);
    if (other.step())
        throw Error(vocab::kDuplicateWord);
    other = Statement();

    // The cached answer, generated sentence and its audio columns are emptied along with the edit,
    // so nothing made for the former word or sentence stays attached. This happens on each edit,
    // even one that changes the note alone. An absent note writes NULL.
    conn->execute("UPDATE vocab_cards SET target_word = ?1, surface_form = ?2, sentence = ?3, "
                  "target_start = ?4, target_end = ?5, user_note = ?6, cached_answer = NULL, "
                  "generated_sentence = NULL, audio_path = NULL, audio_generated_at = NULL "
                  "WHERE card_id = ?7",
                  target_word, surface_form, sentence, target_start, target_end, note, card_id);
}

// An id that matches no row deletes nothing and raises no error here.
void vocab_delete_card(const Database &db, std::string_view card_id) {
    db.locked_conn()->execute("DELETE FROM vocab_cards WHERE card_id = ?1", card_id);
}

std::vector<CardListItem> vocab_list_all_cards(const Database &db, std::int64_t media_id) {
    auto conn = db.locked_conn();
    auto st = conn->prepare(kListPerMedia);
    st.bind(1, media_id);
    std::vector<CardListItem> out;
    while (st.step()) {
        const Row r(st);
        CardListItem c;
        read_list_head(r, c);
        // The tail begins right after the eight head columns, as this query has no deck or tag
        // columns.
        read_list_tail(r, 8, c);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<CardListItem> vocab_list_all_cards_global(const Database &db) {
    auto conn = db.locked_conn();
    auto st = conn->prepare(kListGlobal);
    std::vector<CardListItem> out;
    while (st.step()) {
        const Row r(st);
        CardListItem c;
        read_list_head(r, c);
        c.deck_id = r.opt_text(8);
        c.deck_name = r.opt_text(9);
        c.tags = parse_tags(r.opt_text(10));
        // The tail begins at 11 here, after the three columns read above.
        read_list_tail(r, 11, c);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<VocabCard> vocab_get_all_due_cards(const Database &db,
                                               const std::optional<std::string> &deck_id,
                                               bool default_only) {
    // extra follows the due condition directly, so it must start with a space and AND. The order
    // uses the due time, then the last review, then 0, which puts cards with neither time first.
    auto query = [](const char *extra) {
        return std::string(vocab::kCardQuery) + " WHERE " + vocabulary::kVocabDueCondition + extra +
               " ORDER BY COALESCE(vc.due_at_ms, vc.last_review_ms, 0) ASC";
    };
    // The three texts are put together at the first call and reused; the condition takes the
    // present time as ?1 in each of them.
    static const std::string all = query("");
    static const std::string default_deck = query(" AND vc.deck_id IS NULL");
    static const std::string one_deck = query(" AND vc.deck_id = ?2");

    const std::int64_t now = chrono_now_ms();
    auto conn = db.locked_conn();
    // Tested before deck_id, so asking for cards without a deck wins when both are given. Each
    // branch binds exactly the parameters of its own text, ?2 being present in one_deck alone.
    if (default_only) {
        auto st = conn->prepare(default_deck);
        st.bind(1, now);
        return read_cards(st);
    }
    if (deck_id) {
        auto st = conn->prepare(one_deck);
        st.bind_all(now, *deck_id);
        return read_cards(st);
    }
    auto st = conn->prepare(all);
    st.bind(1, now);
    return read_cards(st);
}

// Counts without a condition, so suspended cards are included.
std::int64_t vocab_count_all_cards(const Database &db) {
    return db.locked_conn()->query_int("SELECT COUNT(*) FROM vocab_cards");
}

// SUM over an empty table is NULL, hence the COALESCE: no cards give 0, 0. Ten cards of which
// three are due give 3, 10, both taken from one pass over the table.
std::pair<std::int64_t, std::int64_t> vocab_count_due_and_all(const Database &db) {
    static const std::string sql = std::string("SELECT COALESCE(SUM(CASE WHEN ") +
                                   vocabulary::kVocabDueCondition +
                                   " THEN 1 ELSE 0 END), 0), COUNT(*) FROM vocab_cards vc";
    return vocabulary::due_and_all_counts(db, sql);
}

// Uses the same condition as vocab_get_all_due_cards without a deck filter, so the number and the
// list agree for the same moment.
std::int64_t vocab_count_due(const Database &db) {
    static const std::string sql =
        std::string("SELECT COUNT(*) FROM vocab_cards vc WHERE ") + vocabulary::kVocabDueCondition;
    return db.locked_conn()->query_int(sql, chrono_now_ms());
}

// Answers the card's id and whether this call created it. For a word already in the notebook it
// gives the existing id and false, and leaves that card as it is: the sentence, note, deck and
// type passed in are not applied.
std::pair<std::string, bool> vocab_add_manual_card(const Database &db,
                                                   const vocabulary::extractor::CardEdit &edit,
                                                   const std::string &sentence,
                                                   const std::optional<std::string> &note,
                                                   const std::optional<std::string> &deck_id,
                                                   const std::optional<std::string> &card_type_id) {
    std::optional<std::string> type = card_type_id;
    // "classic" is stored as NULL, so cards of that type and cards made without a type look the
    // same in the table.
    if (type == "classic")
        type.reset();
    // The connection is a temporary that ends with this statement, so it is free again when the
    // calls below take it.
    const std::int64_t notebook = notebook_media_id(*db.locked_conn());

    // Typed cards have no cue and share subtitle id 0, which makes this a search for the word
    // across the whole notebook.
    if (auto existing = vocab_existing_card_id(db, notebook, edit.target_word, 0))
        return {*existing, false};

    VocabCard c;
    c.card_id = vocabulary::card::gen_card_id();
    c.media_id = notebook;
    c.media_title = kNotebookTitle;
    // The title is stored with the card too, so kCardQuery can fall back on it when the notebook's
    // video title is empty.
    c.source_title = kNotebookTitle;
    c.subtitle_id = 0;
    c.sentence = sentence;
    c.target_word = edit.target_word;
    c.surface_form = edit.surface_form;
    c.target_start = edit.start;
    c.target_end = edit.end;
    c.learning_state =
        vocabulary::scheduler::learning_state_text(vocabulary::scheduler::LearningState::New);
    c.created_at = vocabulary::card::now_ms();
    c.user_note = vocabulary::card::note_or_none(note);
    c.card_type_id = type;
    if (!vocab_insert_card(db, c)) {
        // The same word was typed at the same moment elsewhere: the other card is the answer, so
        // no caller is told of a card that was never stored.
        if (auto existing = vocab_existing_card_id(db, notebook, edit.target_word, 0))
            return {*existing, false};
        // The insert was ignored, yet no card has this word, so the cause was something other than
        // a duplicate word and is reported as an error.
        throw Error("card was not stored: " + c.card_id);
    }
    // kInsert has no deck column, so the deck is set by a second statement; without a deck id the
    // row keeps the table's default.
    if (deck_id)
        vocab_card_set_deck(db, c.card_id, deck_id);
    return {c.card_id, true};
}

// An absent deck_id writes NULL, which is how the due query recognises cards of the default deck.
void vocab_card_set_deck(const Database &db, std::string_view card_id,
                         const std::optional<std::string> &deck_id) {
    db.locked_conn()->execute("UPDATE vocab_cards SET deck_id = ?1 WHERE card_id = ?2", deck_id,
                              card_id);
}

// Values go to the numbered parameters, not to their places in the text: card_id is ?1 although ?2
// comes first in the SQL. The result of execute is handed on to the caller.
int vocab_stamp_origin_job(const Database &db, std::string_view card_id, std::string_view job_id) {
    return db.locked_conn()->execute("UPDATE vocab_cards SET origin_job_id = ?2 WHERE card_id = ?1",
                                     card_id, job_id);
}

} // namespace lumora::db
