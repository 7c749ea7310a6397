/*
 * Writes practice attempts to their tables and reads them back as rows. The three inserts share
 * one path: finite scores are checked, an immediate transaction opens, the cue's item is checked,
 * and one clock reading gives both the instant and the local day. Most lists go through
 * by_instant, which picks table, columns and reader from the row type and hands the query to
 * list_rows. Column lists and readers are tied by position, so they have to change together.
 */
#include "progress/practice.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/data_files.hpp"
#include "db/day_range.hpp"
#include "db/strict_row.hpp"
#include "progress/rewards.hpp"

namespace lumora::db {

namespace {

// read_pronunciation reads these columns by position, so a column added, removed or moved here
// must be matched there.
constexpr std::string_view kPronunciationColumns =
    "id, subtitle_id, video_id, created_at, language, reference_text, audio_path, "
    "accuracy_score, fluency_score, completeness_score, pron_score, raw_json, fidelity_json, "
    "composite_score";
// The order is the one read_dictation expects, position 0 being id and position 7 word_diff_json.
constexpr std::string_view kDictationColumns =
    "id, subtitle_id, video_id, created_at, reference_text, typed_text, accuracy_score, "
    "word_diff_json";

// Scores are floats in memory and doubles when bound. An absent score stays absent, so it is
// stored as NULL and not as 0.
std::optional<double> widened(const std::optional<float> &v) {
    if (!v)
        return std::nullopt;
    return static_cast<double>(*v);
}

// The way back from widened: a float widened to double and narrowed again gives the same float,
// and NULL stays an absent score.
std::optional<float> narrowed(const std::optional<double> &v) {
    if (!v)
        return std::nullopt;
    return static_cast<float>(*v);
}

models::PronunciationAttemptRow read_pronunciation(const Statement &st) {
    models::PronunciationAttemptRow r;
    r.id = strict::int_at(st, 0);
    r.subtitle_id = strict::int_at(st, 1);
    r.video_id = strict::int_at(st, 2);
    r.created_at = strict::int_at(st, 3);
    r.language = strict::text_at(st, 4);
    r.reference_text = strict::text_at(st, 5);
    // A take is kept by its place in the data folder, which may have moved since.
    r.audio_path = data_files::resolved(strict::optional_text_at(st, 6));
    r.accuracy_score = narrowed(strict::optional_real_at(st, 7));
    r.fluency_score = narrowed(strict::optional_real_at(st, 8));
    r.completeness_score = narrowed(strict::optional_real_at(st, 9));
    r.pron_score = narrowed(strict::optional_real_at(st, 10));
    r.raw_json = strict::text_at(st, 11);
    r.fidelity_json = strict::optional_text_at(st, 12);
    r.composite_score = narrowed(strict::optional_real_at(st, 13));
    return r;
}

models::DictationAttemptRow read_dictation(const Statement &st) {
    models::DictationAttemptRow r;
    r.id = strict::int_at(st, 0);
    r.subtitle_id = strict::int_at(st, 1);
    r.video_id = strict::int_at(st, 2);
    r.created_at = strict::int_at(st, 3);
    r.reference_text = strict::text_at(st, 4);
    r.typed_text = strict::text_at(st, 5);
    r.accuracy_score = static_cast<float>(strict::real_at(st, 6));
    r.word_diff_json = strict::text_at(st, 7);
    return r;
}

// Runs a list query; the first row that does not convert fails the whole list.
template <typename Row, typename... Args>
std::vector<Row> list_rows(const Database &db, Row (*read)(const Statement &),
                           const std::string &sql, Args &&...args) {
    // The connection is held until the last row is read, so a caller must not expect another
    // thread to use it while a long list is being built.
    auto conn = db.locked_conn();
    auto st = conn->prepare(sql);
    st.bind_all(std::forward<Args>(args)...);
    std::vector<Row> out;
    while (st.step())
        out.push_back(read(st));
    return out;
}

// Ties a row type to its table, column list and reader. The general template has no body, so
// by_instant with another row type fails to compile instead of querying the wrong table.
template <typename Row> struct AttemptTable;
template <> struct AttemptTable<models::PronunciationAttemptRow> {
    static constexpr std::string_view name = "pronunciation_attempts";
    static constexpr std::string_view columns = kPronunciationColumns;
    static constexpr auto read = read_pronunciation;
};
template <> struct AttemptTable<models::DictationAttemptRow> {
    static constexpr std::string_view name = "dictation_attempts";
    static constexpr std::string_view columns = kDictationColumns;
    static constexpr auto read = read_dictation;
};

enum class Order { NewestFirst, OldestFirst };

// A table's attempts (of one cue, when given) by instant, equal instants by id in the same
// direction.
template <typename Row>
std::vector<Row> by_instant(const Database &db, std::optional<std::int64_t> subtitle_id,
                            Order order, std::uint32_t limit) {
    using T = AttemptTable<Row>;
    // The direction applies to both sort keys. For ids 4 and 5 at the same instant, newest first
    // gives 5, 4 and oldest first gives 4, 5, so the two orders are exact mirrors.
    const char *dir = order == Order::NewestFirst ? "DESC" : "ASC";
    // The limit is ?1 and the cue ?2 although the cue comes first in the text, so the limit keeps
    // its number whether or not the filter is there. Only fixed names are formatted into the SQL;
    // values are bound.
    const std::string sql =
        fmt::format("SELECT {} FROM {} {} ORDER BY created_at {}, id {} LIMIT ?1", T::columns,
                    T::name, subtitle_id ? "WHERE subtitle_id = ?2" : "", dir, dir);
    // The cue is bound only when the query has a ?2 to take it, hence the two calls.
    if (subtitle_id)
        return list_rows(db, T::read, sql, limit, *subtitle_id);
    return list_rows(db, T::read, sql, limit);
}

// Refuses an attempt that names a cue of another item: a plainly wrong link, whose row would lie
// in the other item's lists. The ids are otherwise stored as given: a card whose line was deleted
// or replaced still practises and earns.
void require_cue(Connection &conn, std::int64_t subtitle_id, std::int64_t video_id) {
    auto st = conn.prepare("SELECT video_id FROM subtitles WHERE id = ?1");
    st.bind_all(subtitle_id);
    // A cue that is not found gives no row and passes. If cue 7 belongs to item 3, an attempt
    // naming item 4 throws, while one naming a deleted cue 9 goes through.
    if (st.step() && st.get_int(0) != video_id)
        throw Error(practice::cue_elsewhere(subtitle_id, video_id));
}

// An absent score passes, since not every attempt has each score. NaN and both infinities throw;
// SQLite would otherwise store a NaN as NULL, and it would read back as no score.
void require_finite(std::optional<float> value, std::string_view name) {
    if (value && !std::isfinite(*value))
        throw Error(practice::not_finite(name));
}

} // namespace

namespace practice {

std::string cue_elsewhere(std::int64_t subtitle_id, std::int64_t video_id) {
    return fmt::format("cue {} is not in item {}", subtitle_id, video_id);
}

std::string not_finite(std::string_view name) {
    return fmt::format("{} is not a finite number", name);
}

// The lock ends with this call, so the answer can be outdated by the time the attempt is stored.
// The inserts therefore repeat the check inside their own transaction.
void check_attempt_cue(const Database &db, std::int64_t subtitle_id, std::int64_t video_id) {
    auto conn = db.locked_conn();
    require_cue(*conn, subtitle_id, video_id);
}

} // namespace practice

std::int64_t insert_pronunciation_attempt(const Database &db,
                                          const practice::PronunciationInput &a) {
    // These checks come before the lock and the transaction, so a bad score is refused without
    // touching the database.
    require_finite(a.accuracy_score, "accuracy");
    require_finite(a.fluency_score, "fluency");
    require_finite(a.completeness_score, "completeness");
    require_finite(a.pron_score, "pronunciation score");
    auto conn = db.locked_conn();
    // Immediate takes the write lock at once, so no other writer can move the cue between the
    // check below and the insert.
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    require_cue(*conn, a.subtitle_id, a.video_id);
    // Read once and used for both created_at and day. Two readings around midnight could file the
    // row under a day its instant does not belong to.
    const std::int64_t created_at = rewards::now_ms();
    // composite_score and fidelity_json are not set here; set_composite_score and
    // set_fidelity_json fill them in later by id. The audio path goes in through stored_form and
    // comes back through resolved in read_pronunciation.
    conn->execute("INSERT INTO pronunciation_attempts (subtitle_id, video_id, created_at, "
                  "language, reference_text, audio_path, accuracy_score, fluency_score, "
                  "completeness_score, pron_score, raw_json, day) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                  a.subtitle_id, a.video_id, created_at, a.language, a.reference_text,
                  data_files::stored_form(a.audio_path), widened(a.accuracy_score),
                  widened(a.fluency_score), widened(a.completeness_score), widened(a.pron_score),
                  a.raw_json, rewards::local_day_of(created_at));
    // Taken before the roll, because any row inserted on this connection afterwards would change
    // the last row id.
    const std::int64_t id = conn->last_insert_rowid();
    // The roll runs before the commit, so the attempt and its bonus are stored together or not at
    // all.
    rewards::roll_lucky_in_tx(*conn, rewards::kActivityPron, id, rewards::kXpPron);
    tx.commit();
    return id;
}

// Takes the same steps as the pronunciation insert, with a score that is required, and rolls with
// the dictation activity and XP.
std::int64_t insert_dictation_attempt(const Database &db, std::int64_t subtitle_id,
                                      std::int64_t video_id, std::string_view reference_text,
                                      std::string_view typed_text, float accuracy_score,
                                      std::string_view word_diff_json) {
    require_finite(accuracy_score, "accuracy");
    auto conn = db.locked_conn();
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    require_cue(*conn, subtitle_id, video_id);
    const std::int64_t created_at = rewards::now_ms();
    conn->execute("INSERT INTO dictation_attempts (subtitle_id, video_id, created_at, "
                  "reference_text, typed_text, accuracy_score, word_diff_json, day) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                  subtitle_id, video_id, created_at, reference_text, typed_text,
                  static_cast<double>(accuracy_score), word_diff_json,
                  rewards::local_day_of(created_at));
    const std::int64_t id = conn->last_insert_rowid();
    rewards::roll_lucky_in_tx(*conn, rewards::kActivityDict, id, rewards::kXpDict);
    tx.commit();
    return id;
}

practice::InstantShadowInsert
insert_instant_shadow_attempt(const Database &db, std::int64_t subtitle_id, std::int64_t video_id,
                              std::string_view transcript, float accuracy_score) {
    auto conn = db.locked_conn();
    // Immediate: the check and the insert are one unit, so two attempts of a cue on one day
    // never both count.
    require_finite(accuracy_score, "accuracy");
    Transaction tx(*conn, "BEGIN IMMEDIATE");
    require_cue(*conn, subtitle_id, video_id);
    const std::int64_t created_at = rewards::now_ms();
    const std::string day = rewards::local_day_of(created_at);
    // The day's bounds are a half-open range: an instant exactly on the next midnight belongs to
    // the next day.
    const auto span = day_range::bounds(day);
    if (!span)
        throw Error(rewards::malformed_local_day(day));
    // Has to run before the insert, or it would find the new row itself and no attempt would ever
    // count.
    const bool exists =
        conn->query_int("SELECT EXISTS(SELECT 1 FROM instant_shadow_attempts WHERE "
                        "subtitle_id = ?1 AND created_at >= ?2 AND created_at < ?3)",
                        subtitle_id, span->first, span->second) != 0;
    conn->execute("INSERT INTO instant_shadow_attempts (subtitle_id, video_id, created_at, "
                  "accuracy_score, transcript, day) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  subtitle_id, video_id, created_at, static_cast<double>(accuracy_score),
                  transcript, day);
    const std::int64_t id = conn->last_insert_rowid();
    tx.commit();
    // Repeats are stored too and differ only in the flag. Two attempts of cue 7 on one day give
    // two ids, the first with counted true and the second with false.
    return {id, !exists};
}

// Fills in the score of an attempt already stored. It touches neither the instant nor the day, so
// the attempt keeps its place in the lists.
void set_composite_score(const Database &db, std::int64_t id, float score) {
    require_finite(score, "composite score");
    db.locked_conn()->execute(
        "UPDATE pronunciation_attempts SET composite_score = ?1 WHERE id = ?2",
        static_cast<double>(score), id);
}

void set_fidelity_json(const Database &db, std::int64_t id, std::string_view fidelity_json) {
    db.locked_conn()->execute("UPDATE pronunciation_attempts SET fidelity_json = ?1 WHERE id = ?2",
                              fidelity_json, id);
}

using PronRow = models::PronunciationAttemptRow;
using DictRow = models::DictationAttemptRow;

std::vector<PronRow> list_pronunciation_attempts(const Database &db, std::int64_t subtitle_id,
                                                 std::uint32_t limit) {
    return by_instant<PronRow>(db, subtitle_id, Order::NewestFirst, limit);
}

// Gives one row per cue, in cue order. Unscored attempts are filtered out before the numbering, so
// they cannot hide an older scored one: if a cue's attempt 8 has a score and its newer attempt 9
// has neither, 8 is returned.
std::vector<PronRow> latest_pronunciation_scores(const Database &db, std::int64_t video_id) {
    // Equal newest instants of a cue go to the higher id, so the answer is the same every time.
    static const std::string sql = fmt::format(
        "SELECT {0} FROM (SELECT {0}, ROW_NUMBER() OVER (PARTITION BY subtitle_id "
        "ORDER BY created_at DESC, id DESC) AS newest FROM pronunciation_attempts "
        "WHERE video_id = ?1 AND (pron_score IS NOT NULL OR composite_score IS NOT NULL)) "
        "WHERE newest = 1 ORDER BY subtitle_id",
        kPronunciationColumns);
    return list_rows(db, read_pronunciation, sql, video_id);
}

std::vector<PronRow> list_recent_pronunciation_attempts(const Database &db, std::uint32_t limit) {
    return by_instant<PronRow>(db, std::nullopt, Order::NewestFirst, limit);
}

// The limit cuts after sorting, so this gives the earliest attempts, the very first one leading,
// and not the recent list reversed.
std::vector<PronRow> list_oldest_pronunciation_attempts(const Database &db, std::uint32_t limit) {
    return by_instant<PronRow>(db, std::nullopt, Order::OldestFirst, limit);
}

std::vector<DictRow> list_dictation_attempts(const Database &db, std::int64_t subtitle_id,
                                             std::uint32_t limit) {
    return by_instant<DictRow>(db, subtitle_id, Order::NewestFirst, limit);
}

std::vector<DictRow> list_recent_dictation_attempts(const Database &db, std::uint32_t limit) {
    return by_instant<DictRow>(db, std::nullopt, Order::NewestFirst, limit);
}

// Starts from the first dictation ever stored, across all cues, the order learner_axes::build asks
// for in its oldest lists.
std::vector<DictRow> list_oldest_dictation_attempts(const Database &db, std::uint32_t limit) {
    return by_instant<DictRow>(db, std::nullopt, Order::OldestFirst, limit);
}

} // namespace lumora::db
