/*
 * Reads, edits, merges, splits and bulk-replaces the rows of the subtitles table, the cues of a
 * video. Functions that take a Database lock the connection for their whole run, and those that
 * write in several steps open a transaction on it; functions that take a Connection do neither and
 * join whatever transaction the caller has open. Transcriptions go through smart_replace_on, which
 * fits new cues around the learner's, while imports go through replace_subtitles_full_on, which
 * updates rows matched beforehand and inserts the rest. Edits that change words or times also
 * delete the video's lemma_tokens within the same transaction, so stored analysis does not outlive
 * the text it came from.
 */
#include "subtitles/cue_store.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_times.hpp"
#include "subtitles/highlights.hpp"
#include "subtitles/speakers.hpp"
#include "subtitles/tracks.hpp"
#include "subtitles/word_rows.hpp"

namespace lumora::db {

namespace {

// Cues are inserted many to a statement. The keyword search's full-text indexes are kept by
// triggers, and this SQLite's full-text tables write out what they hold pending at the start of
// every statement that runs a trigger: one cue a statement wrote a tiny index segment per cue and
// merged segments all the time (an import cost ten times more with the triggers than without,
// and more per cue the bigger the library). Many cues a statement write one segment.
constexpr std::size_t kCuesPerStatement = 200;

// Runs `head` followed by `rows` groups of `row` ("(?, ?, ...)"), in chunks of kCuesPerStatement
// rows, binding each row through `bind(statement, first parameter, row index)`. Rows go in in
// their order, so their ids rise with it.
template <typename Bind>
void insert_rows(Connection &conn, std::string_view head, std::string_view row, int params,
                 std::size_t rows, Bind &&bind) {
    // The groups use bare "?" marks, so SQLite numbers the parameters straight through the whole
    // statement and each group continues where the one before it stopped.
    auto sql_for = [&](std::size_t n) {
        std::string sql(head);
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ", " : " ";
            sql += row;
        }
        return sql;
    };
    // Holds the 200-row statement across chunks, so its SQL is compiled once however many full
    // chunks follow. With 450 rows it runs twice and a separate 50-row statement runs once; with
    // no rows the loop never starts and nothing is prepared.
    Statement full;
    for (std::size_t at = 0; at < rows;) {
        const std::size_t n = std::min(kCuesPerStatement, rows - at);
        Statement part;
        Statement *st = &full;
        // Full chunks share one statement, prepared at the first of them, so a list shorter than a
        // chunk never pays for it.
        if (n == kCuesPerStatement) {
            if (!full.handle())
                full = conn.prepare(sql_for(n));
            // SQLite refuses new bindings on a statement that has run and not been reset, so the
            // reset has to come before the binding loop.
            full.reset();
        } else {
            // The last, shorter chunk has a different number of groups and needs SQL of its own.
            part = conn.prepare(sql_for(n));
            st = &part;
        }
        // Row i of the chunk starts at parameter i * params + 1, since SQLite counts from 1: with
        // 5 parameters a row, the third row (i = 2) starts at 11. The row index passed on counts
        // over the whole list, not within the chunk.
        for (std::size_t i = 0; i < n; ++i)
            bind(*st, static_cast<int>(i) * params + 1, at + i);
        st->run();
        at += n;
    }
}

// The order here is the order cue_of reads by number, so a column added or moved must change in
// both places. The text ends in a space because callers append their WHERE clause directly.
constexpr const char *kCueColumns =
    "SELECT id, video_id, start_time, end_time, text, speaker, is_edited, note, marker_color, "
    "entity_id, text_secondary, highlights FROM subtitles ";

// The columns of kCueColumns as a stored cue (its texts copied) or as the row being read (its
// texts borrowed).
template <typename Cue> Cue cue_of(const Statement &st) {
    // Chosen at compile time from the target type: models::Subtitle owns its strings and may
    // outlive the statement, while another row type receives views into the statement's current
    // row, good only until it steps on.
    constexpr bool kCopy = std::is_same_v<Cue, models::Subtitle>;
    auto text = [&](int col) {
        if constexpr (kCopy)
            return st.get_text(col);
        else
            return st.text_view(col);
    };
    // The optional form keeps NULL apart from an empty string, which matters for speaker,
    // entity_id and text_secondary.
    auto optional_text = [&](int col) {
        if constexpr (kCopy)
            return st.get_optional_text(col);
        else
            return st.optional_text_view(col);
    };
    // The numbers below are positions in kCueColumns.
    Cue s;
    s.id = st.get_int(0);
    s.video_id = st.get_int(1);
    s.start_time = st.get_double(2);
    s.end_time = st.get_double(3);
    s.text = text(4);
    s.speaker = optional_text(5);
    s.is_edited = st.get_int(6) != 0;
    s.note = text(7);
    s.marker_color = text(8);
    s.entity_id = optional_text(9);
    s.text_secondary = optional_text(10);
    s.highlights = text(11);
    return s;
}

// The owning form, for cues that are returned after their statement is gone.
models::Subtitle read_cue(const Statement &st) { return cue_of<models::Subtitle>(st); }

// Works on a connection the caller has already locked, so that insert_subtitle and
// duplicate_subtitle can read their new row back without giving the lock up in between.
models::Subtitle get_subtitle_on(Connection &conn, std::int64_t id) {
    auto st = conn.prepare(std::string(kCueColumns) + "WHERE id = ?1");
    st.bind_all(id);
    if (!st.step())
        throw no_rows_error();
    return read_cue(st);
}

std::vector<models::Subtitle> get_subtitles_on(Connection &conn, std::int64_t video_id) {
    // Sorted by start time alone; cues that start at the same moment have no promised order among
    // themselves.
    auto st = conn.prepare(std::string(kCueColumns) + "WHERE video_id = ?1 ORDER BY start_time");
    st.bind_all(video_id);
    std::vector<models::Subtitle> cues;
    while (st.step())
        cues.push_back(read_cue(st));
    return cues;
}

// None means there is no such cue, which lets the caller choose between ignoring it and failing.
std::optional<std::int64_t> cue_video(Connection &conn, std::int64_t id) {
    auto st = conn.prepare("SELECT video_id FROM subtitles WHERE id = ?1");
    st.bind_all(id);
    if (!st.step())
        return std::nullopt;
    return st.get_int(0);
}

// A list of ids as one JSON array text, for "IN (SELECT value FROM json_each(?))": one bound
// parameter however long the list.
std::string id_array(const std::vector<std::int64_t> &ids) {
    // The ids 3 and 7 give "[3,7]". An empty list gives "[]", from which json_each yields no rows,
    // so an IN test then matches nothing and a NOT IN test matches everything.
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(ids[i]);
    }
    out += ']';
    return out;
}

// Blank texts are skipped, so no double or leading spaces appear. The views are only borrowed
// during the call and must point at strings that are still alive.
std::string joined_trimmed(const std::vector<std::string_view> &texts) {
    std::string out;
    for (auto t : texts) {
        t = utf8::trim(t);
        if (t.empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += t;
    }
    return out;
}

// Turns code points back into UTF-8. The reservation is a lower bound, as a code point takes at
// least one byte.
std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps)
        utf8::append(out, static_cast<std::uint32_t>(c));
    return out;
}

// The cue's trimmed text cut at the white space nearest the proportional position `ratio`.
std::pair<std::string, std::string> cut_text(std::string_view text, double ratio) {
    // Counting in code points rather than bytes keeps the cut from falling inside a multi-byte
    // character. Trimming first keeps outer white space from drawing the cut to the edges.
    const std::u32string cps = utf8::code_points(utf8::trim(text));
    const std::size_t n = cps.size();
    if (n == 0)
        return {};
    // For "one two three" (13 code points) and a ratio of 0.5 this gives 6.5, rounded to 7. The
    // white space at 7 is then nearer than the one at 3, and the halves are "one two" and "three".
    const double raw = std::round(ratio * static_cast<double>(n)); // halves away from zero
    const std::size_t target = std::min(n, static_cast<std::size_t>(std::max(raw, 0.0)));
    std::optional<std::size_t> best;
    std::size_t best_distance = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!utf8::is_white_space(cps[i]))
            continue;
        // The positions are unsigned, so the smaller is taken from the larger; a plain difference
        // would wrap around below zero.
        const std::size_t d = i > target ? i - target : target - i;
        if (!best || d < best_distance) // strictly closer: the earlier one wins a tie
            best = i, best_distance = d;
    }
    // Text without white space is cut at the target itself, inside the word: "word" at 0.5 becomes
    // "wo" and "rd". Otherwise the chosen white space opens the second part and the trim removes
    // it.
    const std::size_t k = best.value_or(target);
    const std::u32string_view all(cps);
    return {std::string(utf8::trim(encode(all.substr(0, k)))),
            std::string(utf8::trim(encode(all.substr(k))))};
}

// Expects a statement that is already bound and reads its first column to the end.
std::vector<std::string> column_texts(Statement &st) {
    std::vector<std::string> texts;
    while (st.step())
        texts.push_back(st.get_text(0));
    return texts;
}

} // namespace

// An id that matches no cue throws the no-rows error rather than returning an empty cue.
models::Subtitle get_subtitle(const Database &db, std::int64_t id) {
    auto conn = db.locked_conn();
    return get_subtitle_on(*conn, id);
}

std::vector<models::Subtitle> get_subtitles(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    return get_subtitles_on(*conn, video_id);
}

// Hands over rows one at a time without building a list. The row's texts point into the open
// statement, so the visitor must copy what it wants to keep, and it runs while the connection is
// still locked.
void for_each_subtitle(const Database &db, std::int64_t video_id,
                       const std::function<void(const models::SubtitleRow &)> &visit) {
    auto conn = db.locked_conn();
    auto st = conn->prepare(std::string(kCueColumns) + "WHERE video_id = ?1 ORDER BY start_time");
    st.bind_all(video_id);
    while (st.step())
        visit(cue_of<models::SubtitleRow>(st));
}

// The lighter walk for readers that need only words and times: four columns instead of twelve. The
// text is again borrowed for the length of one visit.
void for_each_cue_text(const Database &db, std::int64_t video_id,
                       const std::function<void(const CueText &)> &visit) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT id, start_time, end_time, text FROM subtitles WHERE video_id = "
                            "?1 ORDER BY start_time");
    st.bind_all(video_id);
    while (st.step())
        visit({st.get_int(0), st.get_double(1), st.get_double(2), st.text_view(3)});
}

std::int64_t count_subtitles(const Database &db, std::int64_t video_id) {
    return db.locked_conn()->query_int("SELECT COUNT(*) FROM subtitles WHERE video_id = ?1",
                                       video_id);
}

// Gives the cue's text with up to radius cues before and after it, in playing order, joined by
// single spaces. A cue that does not exist, or belongs to another video, gives an empty string
// instead of an error.
std::string subtitle_context_window(const Database &db, std::int64_t video_id,
                                    std::int64_t subtitle_id, std::size_t radius) {
    auto conn = db.locked_conn();
    double start = 0;
    std::string own;
    {
        auto st =
            conn->prepare("SELECT start_time, text FROM subtitles WHERE id = ?1 AND video_id = ?2");
        st.bind_all(subtitle_id, video_id);
        if (!st.step())
            return {};
        start = st.get_double(0);
        own = st.get_text(1);
    }
    const auto limit = static_cast<std::int64_t>(radius);
    // Descending order makes LIMIT take the nearest earlier cues rather than the first of the
    // video. For a cue at 4 s with others at 1, 2 and 3 s and a radius of 2, it reads 3 then 2,
    // and the reversal below restores 2 then 3.
    auto before =
        conn->prepare("SELECT text FROM subtitles WHERE video_id = ?1 AND start_time < ?2 "
                      "ORDER BY start_time DESC LIMIT ?3");
    before.bind_all(video_id, start, limit);
    std::vector<std::string> texts = column_texts(before);
    std::reverse(texts.begin(), texts.end());
    texts.push_back(std::move(own));
    // Both comparisons are strict, so the cue itself is not read twice; other cues with exactly
    // its start time are left out on both sides.
    auto after = conn->prepare("SELECT text FROM subtitles WHERE video_id = ?1 AND start_time > ?2 "
                               "ORDER BY start_time ASC LIMIT ?3");
    after.bind_all(video_id, start, limit);
    for (auto &t : column_texts(after))
        texts.push_back(std::move(t));

    std::string joined;
    for (const auto &t : texts) {
        std::string_view trimmed = utf8::trim(t);
        if (trimmed.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += trimmed;
    }
    return joined;
}

std::string get_study_note(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    // Two levels of optional: the outer one is empty when the video does not exist, which is an
    // error, and the inner one when the note is NULL, which reads as an empty note.
    auto v = conn->query_optional_text("SELECT study_note FROM videos WHERE id = ?1", video_id);
    if (!v)
        throw no_rows_error();
    return v->value_or("");
}

// An unknown video matches no row and is passed over without an error, unlike in get_study_note.
void save_study_note(const Database &db, std::int64_t video_id, std::string_view note) {
    db.locked_conn()->execute("UPDATE videos SET study_note = ?1 WHERE id = ?2", note, video_id);
}

models::Subtitle insert_subtitle(const Database &db, std::int64_t video_id, double start,
                                 double end, std::string_view text,
                                 const std::optional<std::string> &entity_id) {
    auto conn = db.locked_conn();
    // One transaction, so a failure part-way leaves no cue without its token clean-up.
    Transaction tx(*conn);
    // A cue may only name a speaker entity of its own video; the check runs inside the
    // transaction, ahead of the insert, so a refusal leaves nothing written.
    if (entity_id) {
        auto n =
            conn->query_int("SELECT COUNT(*) FROM media_entities WHERE id = ?1 AND video_id = ?2",
                            *entity_id, video_id);
        if (n == 0)
            throw Error(
                fmt::format("entity_id '{}' does not belong to video {}", *entity_id, video_id));
    }
    // Parameter 5 is used twice, so entity_id and speaker start out equal, both NULL when no
    // entity is given. The cue counts as edited from the start because it did not come from a
    // transcription or a file.
    conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text, entity_id, "
                  "speaker, is_edited) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1)",
                  video_id, start, end, text, entity_id);
    // Taken straight after the insert, before another insert on this connection can change the
    // value.
    const auto id = conn->last_insert_rowid();
    invalidate_lemma_tokens(*conn, video_id);
    tx.commit();
    // Read back from the table, so the caller also receives the values of columns the insert did
    // not name.
    return get_subtitle_on(*conn, id);
}

// The speaker may be the id of an entity or any other text. Only an id known to belong to another
// video is refused; text that matches no entity is accepted as it stands.
void update_subtitle_content(const Database &db, std::int64_t id, std::string_view text,
                             const std::optional<std::string> &speaker, double start, double end) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    auto video = cue_video(*conn, id);
    if (!video)
        return; // an unknown cue changes nothing
    const std::int64_t video_id = *video;
    if (speaker &&
        conn->query_int("SELECT COUNT(*) FROM media_entities WHERE id = ?1 AND video_id <> ?2",
                        *speaker, video_id) > 0)
        throw Error(fmt::format("entity_id '{}' does not belong to video {}", *speaker, video_id));
    // Three cases for entity_id: no speaker clears it, a speaker that is an entity's id sets it to
    // the same id, and other text leaves the old link in place while the speaker column takes the
    // new text.
    conn->execute("UPDATE subtitles SET text = ?1, start_time = ?2, end_time = ?3, speaker = ?4, "
                  "is_edited = 1, entity_id = CASE WHEN ?4 IS NULL THEN NULL "
                  "WHEN EXISTS (SELECT 1 FROM media_entities WHERE id = ?4) THEN ?4 "
                  "ELSE entity_id END WHERE id = ?5",
                  text, start, end, speaker, id);
    invalidate_lemma_tokens(*conn, video_id);
    tx.commit();
}

// Shortens the existing row to the first half and inserts the second half as a new cue, returning
// both ids in that order. The time is cut first, and the text then follows it unless the caller
// supplies both halves.
std::pair<std::int64_t, std::int64_t> split_subtitle(const Database &db, std::int64_t id,
                                                     double split_time,
                                                     const std::optional<std::string> &left_text,
                                                     const std::optional<std::string> &right_text) {
    auto conn = db.locked_conn();
    // One transaction: a failure after the cue is shortened must not lose its second half.
    Transaction tx(*conn);
    std::int64_t video_id = 0;
    double start = 0, end = 0;
    std::string text, note, marker;
    std::optional<std::string> speaker, entity;
    {
        auto st = conn->prepare("SELECT video_id, start_time, end_time, text, speaker, entity_id, "
                                "note, marker_color FROM subtitles WHERE id = ?1");
        st.bind_all(id);
        if (!st.step())
            throw no_rows_error();
        video_id = st.get_int(0);
        start = st.get_double(1);
        end = st.get_double(2);
        text = st.get_text(3);
        speaker = st.get_optional_text(4);
        entity = st.get_optional_text(5);
        note = st.get_text(6);
        marker = st.get_text(7);
    }
    // Pulls the requested time inside the cue, a margin away from both ends: a time before the
    // start becomes start plus the margin, one past the end becomes end minus it. A NaN passes
    // through the min and max unchanged and is stopped by the test below, which is written as a
    // negation so that NaN fails it.
    const double t = std::min(std::max(split_time, start + subtitles::kSplitMarginSecs),
                              end - subtitles::kSplitMarginSecs);
    // A cue of 0.05 s or less (or one stored with its end before its start) has no cut inside
    // it: the clamp would end the first half before it starts.
    if (!(t > start && t < end))
        throw Error(fmt::format("subtitle {} is too short to split", id));

    std::pair<std::string, std::string> halves;
    // Both texts must be given to count; with only one of them, it is ignored and the stored text
    // is cut instead.
    if (left_text && right_text) {
        halves = {std::string(utf8::trim(*left_text)), std::string(utf8::trim(*right_text))};
    } else {
        // The share of the cue's time before the cut stands in for the share of its text: a cue
        // from 10 to 14 s cut at 11 s gives 0.25. The floor of 0.001 keeps the divisor away from
        // zero for very short cues.
        const double ratio = std::clamp((t - start) / std::max(end - start, 0.001), 0.0, 1.0);
        halves = cut_text(text, ratio);
    }
    // The first half keeps its row and id, so whatever refers to the cue by id stays with it. The
    // insert below copies entity, speaker, note and marker to the second half; the second line and
    // the highlights are not copied.
    conn->execute("UPDATE subtitles SET text = ?1, end_time = ?2, is_edited = 1 WHERE id = ?3",
                  halves.first, t, id);
    conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text, entity_id, "
                  "speaker, note, marker_color, is_edited) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)",
                  video_id, t, end, halves.second, entity, speaker, note, marker);
    const auto new_id = conn->last_insert_rowid();
    invalidate_lemma_tokens(*conn, video_id);
    tx.commit();
    return {id, new_id};
}

// Folds the cues into the one that starts first and returns its id, which need not be the first id
// passed. Reading, rewriting, deleting and moving the dependent records share one transaction, so
// a failure at any step leaves the cues as they were.
std::int64_t merge_subtitles(const Database &db, const std::vector<std::int64_t> &ids) {
    // A repeated id counts once: otherwise its second copy would be deleted as "another" cue,
    // taking the kept cue with it.
    std::vector<std::int64_t> unique;
    for (auto id : ids)
        if (std::find(unique.begin(), unique.end(), id) == unique.end())
            unique.push_back(id);
    // Counted after repeats are removed, so the list 5, 5 is refused just as a single id is.
    if (unique.size() < 2)
        throw Error(subtitles::kMergeNeedsTwo);

    // Filled by position from the SELECT below, so the member order and the column order must stay
    // in step.
    struct Row {
        std::int64_t id, video_id;
        double start, end;
        std::string text;
        std::optional<std::string> secondary;
        std::string note, marker, highlights;
        std::optional<std::string> entity, speaker;
    };
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    std::vector<Row> rows;
    {
        auto st = conn->prepare("SELECT id, video_id, start_time, end_time, text, text_secondary, "
                                "note, marker_color, highlights, entity_id, speaker "
                                "FROM subtitles WHERE id = ?1");
        for (auto id : unique) {
            st.reset();
            st.bind_all(id);
            if (!st.step())
                throw no_rows_error();
            rows.push_back({st.get_int(0), st.get_int(1), st.get_double(2), st.get_double(3),
                            st.get_text(4), st.get_optional_text(5), st.get_text(6), st.get_text(7),
                            st.get_text(8), st.get_optional_text(9), st.get_optional_text(10)});
        }
    }
    for (const auto &r : rows)
        if (r.video_id != rows.front().video_id)
            throw Error("merge requires subtitles of one video");
    // Texts, notes and strokes are gathered in playing order whatever order the ids came in. The
    // sort is stable, so cues with equal starts keep the order of the caller's list.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row &a, const Row &b) { return a.start < b.start; });

    // What the learner put on any of the cues stays on the merged one.
    std::vector<std::string_view> texts, secondaries;
    // The marker begins as "none", so the first cue in time order with another colour decides it
    // and later colours are dropped.
    std::string notes, marker = "none";
    // Strokes from the cues are collected into one array, earliest cue first, and those beyond
    // highlights::kMaxStrokes are left out.
    nlohmann::json strokes = nlohmann::json::array();
    std::optional<std::string> entity, speaker;
    for (const auto &r : rows) {
        texts.push_back(r.text);
        if (r.secondary)
            secondaries.push_back(*r.secondary);
        if (const auto note = utf8::trim(r.note); !note.empty())
            notes += (notes.empty() ? "" : "\n") + std::string(note);
        if (marker == "none")
            marker = r.marker;
        // Caught cue by cue, so unreadable highlights on one cue do not stop the merge or cost the
        // other cues their strokes.
        try {
            auto parsed = json_strict::parse_bounded(r.highlights);
            if (parsed.is_array())
                for (auto &stroke : parsed)
                    if (strokes.size() < highlights::kMaxStrokes)
                        strokes.push_back(std::move(stroke));
        } catch (const std::exception &) {
            // highlights that do not read are not copied
        }
        // Entity and speaker are taken together from the first cue that has either, so the merged
        // cue never pairs one cue's entity with another's speaker.
        if (!entity && !speaker)
            entity = r.entity, speaker = r.speaker;
    }
    const std::string secondary = joined_trimmed(secondaries);
    const Row &kept = rows.front();
    // Parameter 7 is a flag: with no strokes gathered it is 0 and the kept row's highlights column
    // is left as it is, rather than overwritten with an empty array. A blank second line is stored
    // as NULL, not as an empty string.
    conn->execute("UPDATE subtitles SET start_time = ?1, end_time = ?2, text = ?3, "
                  "text_secondary = ?4, note = ?5, marker_color = ?6, highlights = CASE WHEN ?7 "
                  "THEN ?8 ELSE highlights END, entity_id = ?9, speaker = ?10, is_edited = 1 "
                  "WHERE id = ?11",
                  kept.start, rows.back().end, joined_trimmed(texts),
                  secondary.empty() ? std::optional<std::string>() : secondary, notes, marker,
                  std::int64_t{strokes.empty() ? 0 : 1}, strokes.dump(), entity, speaker, kept.id);
    auto del = conn->prepare("DELETE FROM subtitles WHERE id = ?1");
    // Starts at 1 because row 0 is the cue that is kept.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        del.reset();
        del.bind_all(rows[i].id);
        del.run();
        // The records made from the merged-away cue follow its words. A vocabulary card for a
        // word the kept cue has a card for already stays under the old id (no two such cards).
        for (const char *table : subtitles::kCueRecordTables)
            conn->execute(fmt::format("UPDATE OR IGNORE {} SET subtitle_id = ?1 WHERE "
                                      "subtitle_id = ?2",
                                      table),
                          kept.id, rows[i].id);
    }
    invalidate_lemma_tokens(*conn, kept.video_id);
    tx.commit();
    return kept.id;
}

// Places a copy gap_ms after the end of the original, with the same length: a cue from 10 to 12 s
// with a gap of 500 gives 12.5 to 14.5 s. Text, speaker and entity are copied; note, marker,
// highlights and second line are not.
models::Subtitle duplicate_subtitle(const Database &db, std::int64_t id, std::int64_t gap_ms) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    auto st = conn->prepare(
        "SELECT video_id, start_time, end_time, text, speaker, entity_id FROM subtitles "
        "WHERE id = ?1");
    st.bind_all(id);
    if (!st.step())
        throw no_rows_error();
    const std::int64_t video_id = st.get_int(0);
    const double start = st.get_double(1), end = st.get_double(2);
    const double new_start = end + static_cast<double>(gap_ms) / 1000.0;
    // A negative gap may reach back before the start of the media.
    cue_times::check(new_start, new_start + (end - start));
    conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text, speaker, "
                  "entity_id, is_edited) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)",
                  video_id, new_start, new_start + (end - start), st.get_text(3),
                  st.get_optional_text(4), st.get_optional_text(5));
    const auto new_id = conn->last_insert_rowid();
    invalidate_lemma_tokens(*conn, video_id);
    tx.commit();
    return get_subtitle_on(*conn, new_id);
}

std::int64_t count_vocab_cards_for_subtitles(const Database &db,
                                             const std::vector<std::int64_t> &ids) {
    // Answers without taking the connection when there is nothing to count.
    if (ids.empty())
        return 0;
    return db.locked_conn()->query_int(
        "SELECT COUNT(*) FROM vocab_cards WHERE subtitle_id IN (SELECT value FROM json_each(?1))",
        id_array(ids));
}

// Changes neither words nor times, so the token rows are left alone and is_edited is not set; the
// marker and highlights updates below work the same way.
void update_note(const Database &db, std::int64_t id, std::string_view note) {
    db.locked_conn()->execute("UPDATE subtitles SET note = ?1 WHERE id = ?2", note, id);
}

void update_marker(const Database &db, std::int64_t id, std::string_view color) {
    db.locked_conn()->execute("UPDATE subtitles SET marker_color = ?1 WHERE id = ?2", color, id);
}

// Stored as given, without a check. merge_subtitles later reads this text as a JSON array and
// passes over what does not parse.
void update_highlights(const Database &db, std::int64_t id, std::string_view highlights) {
    db.locked_conn()->execute("UPDATE subtitles SET highlights = ?1 WHERE id = ?2", highlights, id);
}

// Clearing and filling share one transaction, so a failure while filling also brings the cleared
// lines back. Without replace_all, cues not named in the entries keep the second line they have.
void set_secondary_subtitles(const Database &db, std::int64_t video_id,
                             const std::vector<std::pair<std::int64_t, std::string>> &entries,
                             bool replace_all) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    if (replace_all)
        conn->execute("UPDATE subtitles SET text_secondary = NULL WHERE video_id = ?1", video_id);
    // The video id in the condition makes an entry for another video's cue change nothing. If a
    // cue is listed twice, the later entry wins.
    auto st =
        conn->prepare("UPDATE subtitles SET text_secondary = ?1 WHERE id = ?2 AND video_id = ?3");
    for (const auto &[cue_id, text] : entries) {
        st.reset();
        st.bind_all(text, cue_id, video_id);
        st.run();
    }
    tx.commit();
}

void clear_secondary_subtitles(const Database &db, std::int64_t video_id) {
    db.locked_conn()->execute("UPDATE subtitles SET text_secondary = NULL WHERE video_id = ?1",
                              video_id);
}

void delete_subtitle_by_id(const Database &db, std::int64_t id) {
    db.locked_conn()->execute("DELETE FROM subtitles WHERE id = ?1", id);
}

void delete_subtitles(const Database &db, std::int64_t video_id) {
    db.locked_conn()->execute("DELETE FROM subtitles WHERE video_id = ?1", video_id);
}

void delete_subtitles_by_ids(const Database &db, const std::vector<std::int64_t> &ids) {
    if (ids.empty())
        return;
    auto conn = db.locked_conn();
    // The ids are deleted together or not at all; an id that matches no cue is passed over.
    Transaction tx(*conn);
    auto st = conn->prepare("DELETE FROM subtitles WHERE id = ?1");
    for (auto id : ids) {
        st.reset();
        st.bind_all(id);
        st.run();
    }
    tx.commit();
}

// Clears the tokens of the whole video, not of a single cue. It runs on the caller's connection,
// so the removal is undone along with the cue change if that transaction fails.
void invalidate_lemma_tokens(Connection &conn, std::int64_t video_id) {
    conn.execute("DELETE FROM lemma_tokens WHERE video_id = ?1", video_id);
}

// Sets nothing but NULL: the name, language and source recorded for the main track describe cues
// that are being replaced.
void set_main_track_identity(Connection &conn, std::int64_t video_id) {
    conn.execute("UPDATE videos SET main_track_name = NULL, main_track_lang = NULL, "
                 "main_track_source = NULL WHERE id = ?1",
                 video_id);
}

namespace {

// Generated cues fitted around the learner's: trimmed to the longer part beside each kept cue
// they overlap, and dropped when less than the shortest length is left.
std::vector<subtitle_gen::GeneratedSubtitle>
fit_around_kept(const std::vector<std::pair<double, double>> &kept_spans,
                const std::vector<subtitle_gen::GeneratedSubtitle> &cues) {
    // A kept cue at 5 to 7 s and a generated one at 4 to 10 s leave 1 s before and 3 s after, so
    // the generated cue becomes 7 to 10 s. On a tie the earlier part is kept.
    std::vector<subtitle_gen::GeneratedSubtitle> kept;
    kept.reserve(cues.size());
    for (const auto &cue : cues) {
        // Each kept span is applied to what the previous ones left. The start only moves later and
        // the end only earlier, so a cue never grows back. One lying wholly inside a kept span
        // ends up with its end before its start: 6 to 8 s inside 5 to 10 s becomes 6 to 5 s, which
        // the length test then drops.
        double s = cue.start, e = cue.end;
        for (const auto &[f, g] : kept_spans) {
            if (!(e > f && s < g))
                continue; // touching is not overlapping
            if (f - s >= e - g) {
                e = f;
            } else {
                s = g;
            }
        }
        if (e - s < subtitles::kMinGeneratedCueSecs)
            continue;
        kept.push_back({cue.text, cue.speaker, s, e});
    }
    return kept;
}

// Stores generated cues around the learner's work, on the caller's connection.
void smart_replace_on(Connection &conn, std::int64_t video_id,
                      const std::vector<subtitle_gen::GeneratedSubtitle> &cues,
                      const GeneratedCuesCheck &check) {
    // The caller's check sees the cues that passed the time filter but before they are trimmed
    // around kept ones. It runs ahead of the first write, so a check that throws stops the
    // replacement with the old cues untouched.
    const auto usable = subtitles::usable_generated(cues);
    if (check)
        check(usable);
    std::vector<std::pair<double, double>> kept_spans;
    {
        // In row order, so the result for a cue over several kept cues does not change from one
        // run to the next.
        auto st = conn.prepare(std::string("SELECT start_time, end_time FROM subtitles "
                                           "WHERE video_id = ?1 AND ") +
                               subtitles::kHoldsLearnersWork + " ORDER BY id");
        st.bind_all(video_id);
        while (st.step())
            kept_spans.emplace_back(st.get_double(0), st.get_double(1));
    }
    const auto kept = fit_around_kept(kept_spans, usable);
    // A second line on a cue the transcription replaces is kept, with the whole former main, for
    // undo; it does not hold the cue in place (a translated video would never take a new
    // transcription).
    if (conn.query_int(std::string("SELECT EXISTS (SELECT 1 FROM subtitles WHERE video_id = ?1 "
                                   "AND NOT ") +
                           subtitles::kHoldsLearnersWork + " AND " + subtitles::kHoldsSecondLine +
                           ")",
                       video_id) != 0)
        tracks::archive_main_cues_on(conn, video_id);
    // This is the negation of the condition that selected the kept spans, and the two must stay
    // the same; otherwise new cues could overlap a surviving row or leave a hole where one was
    // deleted. The archiving step has to come first, as it needs the cues that are removed here.
    conn.execute(std::string("DELETE FROM subtitles WHERE video_id = ?1 AND NOT ") +
                     subtitles::kHoldsLearnersWork,
                 video_id);
    set_main_track_identity(conn, video_id);
    // Five parameters a row, although six columns are named: is_edited is the literal 0, which
    // marks these cues as not touched by the learner.
    insert_rows(conn,
                "INSERT INTO subtitles (video_id, start_time, end_time, text, speaker, is_edited) "
                "VALUES",
                "(?, ?, ?, ?, ?, 0)", 5, kept.size(), [&](Statement &st, int p, std::size_t i) {
                    const auto &cue = kept[i];
                    st.bind(p, video_id).bind(p + 1, cue.start).bind(p + 2, cue.end);
                    st.bind(p + 3, cue.text).bind(p + 4, cue.speaker);
                });
    invalidate_lemma_tokens(conn, video_id);
}

} // namespace

std::vector<subtitle_gen::GeneratedSubtitle>
subtitles::usable_generated(const std::vector<subtitle_gen::GeneratedSubtitle> &cues) {
    // Keeps the order of the input and drops a cue either for impossible times or for being
    // shorter than kMinGeneratedCueSecs. The same shortest length is applied again after trimming
    // in fit_around_kept.
    std::vector<subtitle_gen::GeneratedSubtitle> usable;
    usable.reserve(cues.size());
    for (const auto &cue : cues) {
        // Times from a service or a recognizer that no cue may have (1e308, NaN) drop the cue.
        if (cue_times::problem(cue.start, cue.end) ||
            cue.end - cue.start < subtitles::kMinGeneratedCueSecs)
            continue;
        usable.push_back(cue);
    }
    return usable;
}

// Opens the transaction around smart_replace_on, so that the deleted cues come back if storing the
// new ones fails.
void smart_replace_subtitles(const Database &db, std::int64_t video_id,
                             const std::vector<subtitle_gen::GeneratedSubtitle> &cues,
                             const GeneratedCuesCheck &check) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    smart_replace_on(*conn, video_id, cues, check);
    tx.commit();
}

void save_generated_subtitles(const Database &db, std::int64_t video_id,
                              const std::vector<subtitle_gen::GeneratedSubtitle> &cues,
                              std::string_view model,
                              const std::vector<subtitles::SpeakerLabel> &speakers,
                              const CueRouting &route, const GeneratedCuesCheck &check) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    smart_replace_on(*conn, video_id, cues, check);
    // Given an empty list, because the word rows on record were made for the previous
    // transcription.
    replace_words_with_prosody(*conn, video_id, {});
    try {
        set_whisper_model(*conn, video_id, model);
    } catch (const std::exception &) {
        // the model name is only a label: the cues are kept without it
    }
    // Speakers are assigned only when the caller supplies a routing function; without one the
    // automatic entities are left alone too. The purge goes first so that it cannot meet the
    // entities made below.
    if (route) {
        // A speaker the learner set on a cue they kept stays, though automatic.
        purge_auto_entities(*conn, video_id, true);
        // Runs parallel to speakers: entry i is the entity for label i, which is how the routing
        // function can refer to a speaker by position.
        std::vector<std::optional<std::string>> entities;
        entities.reserve(speakers.size());
        for (const auto &label : speakers)
            entities.push_back(
                find_or_create_entity(*conn, video_id, label.name, label.hue, label.role));
        // The cues are read back from the table because their ids exist only after the insert, and
        // because the list now mixes new cues with the learner's kept ones.
        set_cue_entities_bulk(*conn, route(get_subtitles_on(*conn, video_id), entities));
    }
    tx.commit();
}

void replace_subtitles(const Database &db, std::int64_t video_id,
                       const std::vector<subtitles::PlainCue> &cues) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    replace_subtitles_on(*conn, video_id, cues);
    tx.commit();
}

namespace {
// Deletes the video's cues but the spared ones.
void delete_cues_but(Connection &conn, std::int64_t video_id,
                     const std::vector<std::int64_t> &spared) {
    // Without spared cues the plain delete does the same as NOT IN over an empty array, with no
    // list to build.
    if (spared.empty())
        conn.execute("DELETE FROM subtitles WHERE video_id = ?1", video_id);
    else
        conn.execute("DELETE FROM subtitles WHERE video_id = ?1 AND id NOT IN "
                     "(SELECT value FROM json_each(?2))",
                     video_id, id_array(spared));
}
} // namespace

void replace_subtitles_on(Connection &conn, std::int64_t video_id,
                          const std::vector<subtitles::PlainCue> &cues,
                          const std::vector<std::int64_t> &spared) {
    // The delete must come before the insert: afterwards it would also remove the new rows, whose
    // ids are not among the spared ones.
    delete_cues_but(conn, video_id, spared);
    set_main_track_identity(conn, video_id);
    // The columns not named here, such as note and marker_color, are left to the table's defaults.
    insert_rows(conn, "INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES",
                "(?, ?, ?, ?)", 4, cues.size(), [&](Statement &st, int p, std::size_t i) {
                    const auto &cue = cues[i];
                    st.bind(p, video_id).bind(p + 1, cue.start).bind(p + 2, cue.end);
                    st.bind(p + 3, cue.text);
                });
    // The spared cues' tokens would answer for the whole video: it is analysed again instead.
    if (!cues.empty())
        invalidate_lemma_tokens(conn, video_id);
}

// Passes no list of kept rows, so each of the video's cues is deleted and each incoming one
// inserted; import_subtitles is the path that spares the learner's cues.
void replace_subtitles_full(const Database &db, std::int64_t video_id,
                            const std::vector<subtitles::ImportSubtitle> &cues) {
    auto conn = db.locked_conn();
    Transaction tx(*conn);
    replace_subtitles_full_on(*conn, video_id, cues);
    tx.commit();
}

void import_subtitles(const Database &db, std::int64_t video_id,
                      std::vector<subtitles::LabelledImport> cues,
                      const std::optional<std::string> &source_title) {
    auto conn = db.locked_conn();
    // One transaction for the speakers, the cues and the record: a failure anywhere leaves no
    // orphan speakers behind and the previous cues in place.
    Transaction tx(*conn);
    // Row i here, cue i of incoming and entry i of the kept list all stand for the same cue of the
    // file, so none of these lists may be filtered or reordered on its own.
    std::vector<subtitles::ImportSubtitle> rows;
    rows.reserve(cues.size());
    // Later cues naming the same speaker find the entity made for an earlier one; within the
    // transaction nothing else renames entities, so one lookup per name is enough.
    std::unordered_map<std::string, std::optional<std::string>> by_name;
    for (auto &c : cues) {
        if (c.speaker) {
            const auto &label = *c.speaker;
            // The trimmed name is the key, so "Ann" and "Ann " share one lookup and one entity.
            const std::string key(utf8::trim(label.name));
            auto it = by_name.find(key);
            if (it == by_name.end())
                it = by_name
                         .emplace(key, find_or_create_entity(*conn, video_id, label.name, label.hue,
                                                             label.role))
                         .first;
            // A speaker label takes precedence over an entity id the cue already carried.
            c.cue.entity_id = it->second;
        }
        rows.push_back(std::move(c.cue));
    }
    std::vector<subtitles::PlainCue> incoming;
    incoming.reserve(rows.size());
    for (const auto &r : rows)
        incoming.push_back({r.start, r.end, r.text});
    // The file's values replace a kept cue's where the file gives more than the defaults (see
    // replace_subtitles_full_on): the learner's values are then kept for undo.
    const tracks::Overwrites overwrites = [&](const tracks::FormerCue &was, std::size_t i) {
        // The test mirrors the update in replace_subtitles_full_on. A file note "b" over the
        // learner's "a" counts as a replacement; an empty file note does not, since the update
        // then keeps "a", and neither does an equal one, since nothing is lost.
        const auto &cue = rows[i];
        // A value given beyond the default, over one of the learner's that differs.
        auto replaces = [](const std::optional<std::string> &given,
                           const std::optional<std::string> &own, std::string_view none) {
            return given && *given != none && own && *own != none && *own != *given;
        };
        // A second line of nothing but white space counts as not given, the same rule secondary_of
        // applies when the rows are written. If the two differed, this test would misjudge what
        // the update is about to replace.
        auto secondary = cue.text_secondary;
        if (secondary && utf8::trim(*secondary).empty())
            secondary.reset();
        return replaces(cue.note, was.note, "") ||
               replaces(cue.marker_color, was.marker_color, "none") ||
               replaces(secondary, was.text_secondary, "") ||
               replaces(cue.highlights, was.highlights, "[]") ||
               replaces(cue.entity_id, was.entity_id ? was.entity_id : was.speaker, "");
    };
    // Must run before the replacement, which deletes the cues it looks at. Its rows tell, for each
    // incoming cue, which existing row to keep, if any.
    const auto kept = tracks::keep_learners_work_on(*conn, video_id, incoming, overwrites);
    replace_subtitles_full_on(*conn, video_id, rows, kept.rows);
    // The count recorded is the number of cues in the file, including those matched to rows that
    // were already there.
    if (source_title)
        set_norvane_import(*conn, video_id, *source_title, static_cast<std::int64_t>(rows.size()));
    tx.commit();
}

void replace_subtitles_full_on(Connection &conn, std::int64_t video_id,
                               const std::vector<subtitles::ImportSubtitle> &cues,
                               const std::vector<std::optional<std::int64_t>> &kept) {
    // A list that is shorter than the cues, or empty, means no row is kept for the rest, so
    // callers without matches can leave it out.
    auto kept_row = [&](std::size_t i) {
        return i < kept.size() ? kept[i] : std::optional<std::int64_t>();
    };
    std::vector<std::int64_t> spared;
    for (std::size_t i = 0; i < cues.size(); ++i)
        if (auto row = kept_row(i))
            spared.push_back(*row);
    delete_cues_but(conn, video_id, spared);
    // Differs from set_main_track_identity only in the source, which is set to 'imported' instead
    // of NULL.
    conn.execute("UPDATE videos SET main_track_name = NULL, main_track_lang = NULL, "
                 "main_track_source = 'imported' WHERE id = ?1",
                 video_id);
    auto owns = conn.prepare("SELECT COUNT(*) FROM media_entities WHERE id = ?1 AND video_id = ?2");
    std::unordered_map<std::string, bool> owned; // one check per distinct entity id
    // Whether each cue keeps its entity: the video's own entities only.
    std::vector<char> keeps(cues.size(), 0);
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const auto &cue = cues[i];
        if (!cue.entity_id)
            continue;
        auto it = owned.find(*cue.entity_id);
        if (it == owned.end()) {
            owns.reset();
            owns.bind_all(*cue.entity_id, video_id);
            // A missing entity and one of another video both count as 0 and are remembered as not
            // owned, so neither is asked about again.
            it = owned.emplace(*cue.entity_id, owns.step() && owns.get_int(0) > 0).first;
        }
        keeps[i] = it->second;
    }
    // Blank becomes none, which the update below reads as "keep the learner's line" and the insert
    // stores as NULL.
    auto secondary_of = [](const subtitles::ImportSubtitle &cue) {
        std::optional<std::string> secondary;
        if (cue.text_secondary && !utf8::trim(*cue.text_secondary).empty())
            secondary = cue.text_secondary;
        return secondary;
    };
    // A cue of the learner's that the file repeats keeps its own values where the file gives
    // only the defaults, so an import of a file without notes loses none of theirs. A row is
    // written only when a value changes: each write runs the search index's triggers.
    std::vector<std::size_t> fresh;
    // Collects the positions of cues without a kept row, so they can be inserted in bulk
    // afterwards, still in file order.
    fresh.reserve(cues.size());
    {
        // NULLIF turns a default from the file into NULL, and COALESCE then falls back to the
        // stored value: a file note '' leaves the note "x" as it is, while "y" replaces it. The
        // conditions use IS NOT because it compares NULLs as values; with <> a NULL second line
        // would never be seen to change. Text and times are not written, so a kept row's words
        // stay as they were.
        auto update = conn.prepare(
            "UPDATE subtitles SET note = COALESCE(NULLIF(?1, ''), note), "
            "marker_color = COALESCE(NULLIF(?2, 'none'), marker_color), "
            "text_secondary = COALESCE(?3, text_secondary), entity_id = COALESCE(?4, entity_id), "
            "speaker = COALESCE(?4, speaker), "
            "highlights = COALESCE(NULLIF(?5, '[]'), highlights) WHERE id = ?6 AND ("
            "note IS NOT COALESCE(NULLIF(?1, ''), note) OR "
            "marker_color IS NOT COALESCE(NULLIF(?2, 'none'), marker_color) OR "
            "text_secondary IS NOT COALESCE(?3, text_secondary) OR "
            "entity_id IS NOT COALESCE(?4, entity_id) OR speaker IS NOT COALESCE(?4, speaker) OR "
            "highlights IS NOT COALESCE(NULLIF(?5, '[]'), highlights))");
        for (std::size_t i = 0; i < cues.size(); ++i) {
            const auto row = kept_row(i);
            if (!row) {
                fresh.push_back(i);
                continue;
            }
            const auto &cue = cues[i];
            std::optional<std::string> entity;
            // Stays none when the entity is not the video's own, so the row keeps the entity and
            // speaker it has.
            if (keeps[i])
                entity = cue.entity_id;
            update.reset();
            update.bind_all(cue.note.value_or(""), cue.marker_color.value_or("none"),
                            secondary_of(cue), entity, cue.highlights.value_or("[]"), *row);
            update.run();
        }
    }
    // Ten parameters a row for eleven columns, as is_edited is the literal 0. Their order must
    // match the column list, since the binding goes by position alone.
    insert_rows(conn,
                "INSERT INTO subtitles (video_id, start_time, end_time, text, note, marker_color, "
                "text_secondary, entity_id, speaker, highlights, is_edited) VALUES",
                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)", 10, fresh.size(),
                [&](Statement &st, int p, std::size_t n) {
                    // n counts within fresh, while keeps and cues are indexed by position in the
                    // file, so it has to be translated first.
                    const std::size_t i = fresh[n];
                    const auto &cue = cues[i];
                    std::optional<std::string> entity;
                    if (keeps[i])
                        entity = cue.entity_id;
                    const auto secondary = secondary_of(cue);
                    st.bind(p, video_id).bind(p + 1, cue.start).bind(p + 2, cue.end);
                    st.bind(p + 3, cue.text).bind(p + 4, cue.note.value_or(""));
                    st.bind(p + 5, cue.marker_color.value_or("none")).bind(p + 6, secondary);
                    // The same entity goes into both entity_id and speaker, as in insert_subtitle.
                    st.bind(p + 7, entity).bind(p + 8, entity);
                    st.bind(p + 9, cue.highlights.value_or("[]"));
                });
    if (!fresh.empty())
        invalidate_lemma_tokens(conn, video_id);
}

} // namespace lumora::db
