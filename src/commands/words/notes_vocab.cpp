/*
 * Serves the commands for study notes, a video's vocabulary and word grading. Note and vocabulary
 * calls go through record_step to the database, and the note browser then filters and sorts its
 * rows in memory. Grading first reduces the pairs to distinct words, fetches their dictionary rows
 * in chunks, then resolves each pair in input order, falling back to a Zipf value for single words
 * or to the separate words of a phrase. The distinct words are views into the caller's pairs, so
 * those strings must stay unchanged until a lookup returns. The only state kept between calls is a
 * small per-thread cache of converted scores.
 */
#include "commands/words/notes_vocab.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "coach/html_md.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"
#include "search/search.hpp"
#include "subtitles/cue_store.hpp"
#include "words/academic.hpp"
#include "words/dict_setup.hpp"
#include "words/vocab_list.hpp"

namespace lumora::commands {

// The shape is checked before the elements are read, because indexing a constant JSON array past
// its end is undefined. A one-element array such as ["run"] fails with "invalid length 1, expected
// a tuple of size 2".
notes_vocab::CefrPair Decode<notes_vocab::CefrPair>::from(const nlohmann::json &v) {
    if (!v.is_array())
        mismatch(v, "a tuple of size 2");
    if (v.size() != 2)
        throw DecodeError("invalid length " + std::to_string(v.size()) +
                          ", expected a tuple of size 2");
    return {Decode<std::string>::from(v[0]), Decode<std::optional<std::string>>::from(v[1])};
}

// Each name list follows the parameter order of its function, as in state, videoId, content for
// save_study_note, so a changed signature needs its list changed too.
std::vector<CommandSpec> notes_vocab_commands() {
    using namespace notes_vocab;
    constexpr auto CE = FailureType::CommandError;
    return {
        {"study_note_html_to_markdown", Sync, FailureType::None,
         handler(&study_note_html_to_markdown, {"html"})},
        {"get_vocabulary", Async, CE, handler(&get_vocabulary, {"state", "videoId"})},
        {"get_study_note", Async, CE, handler(&get_study_note, {"state", "videoId"})},
        {"save_study_note", Async, CE, handler(&save_study_note, {"state", "videoId", "content"})},
        {"study_notes_list", Async, CE, handler(&study_notes_list, {"state", "query"})},
        {"lookup_cefr_with_pos", Async, CE, handler(&lookup_cefr_with_pos, {"pairs"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::notes_vocab {

namespace academic = vocabulary::academic;

void to_json(nlohmann::ordered_json &j, const StudyNoteSummary &s) {
    // Starting from a fresh object drops whatever j held; the ordered type then keeps the keys in
    // the order they are written here.
    j = nlohmann::ordered_json::object();
    j["video_id"] = s.video_id;
    j["video_title"] = s.video_title;
    j["preview"] = s.preview;
    j["char_count"] = s.char_count;
}

namespace {

// The score travels as its shortest decimal text (0.45, not 0.449999988...). A list's scores are
// a handful of distinct values, so each thread keeps the last conversions by the value's bits.
double shortest_decimal(float value) {
    // An unfilled slot has bits 0, the same pattern as 0.0f, so the set flag tells the two apart.
    struct Slot {
        std::uint32_t bits = 0;
        double decimal = 0;
        bool set = false;
    };
    thread_local std::array<Slot, 16> slots;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // The product wraps at 32 bits and the shift keeps its top four, giving 0 to 15. The shift and
    // the 16 slots must change together.
    auto &slot = slots[(bits * 2654435761u) >> 28];
    // Different values can land in one slot, so the full bits are compared; on a mismatch the
    // newer value simply replaces the older one.
    if (slot.set && slot.bits == bits)
        return slot.decimal;
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same float.
    // Parsing that text as a double gives 0.45, where widening the float directly would keep its
    // rounding error.
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    double decimal = value;
    std::from_chars(buf, end, decimal);
    slot = {bits, decimal, true};
    return decimal;
}

} // namespace

void to_json(nlohmann::ordered_json &j, const CefrInfo &c) {
    // Filled in place: the object's own operator[] searches its members and copies each key.
    j = nlohmann::ordered_json(nlohmann::ordered_json::value_t::object);
    // The ordered object is a vector of pairs underneath. Its emplace_back does not look for
    // duplicates, so the keys added here must differ.
    auto &members = j.get_ref<nlohmann::ordered_json::object_t &>();
    members.reserve(2);
    members.emplace_back("cefr", c.cefr);
    members.emplace_back("score", shortest_decimal(c.score));
}

std::vector<StudyNoteSummary> rank_study_notes(const std::vector<db::StudyNoteRow> &notes,
                                               const std::optional<std::string> &query) {
    const std::optional<std::string> q =
        query ? std::optional<std::string>(unicode::to_lower(*query)) : std::nullopt;
    // Group 0 is a title match, or any note when there is no query; group 1 is a match in the body
    // only. pos stays 0 in group 0, so those notes tie and keep the given order.
    struct Ranked {
        int group;
        std::size_t pos;
        StudyNoteSummary summary;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(notes.size());
    for (const auto &n : notes) {
        const std::string plain = search::strip_html(n.study_note);
        int group = 0;
        std::size_t pos = 0;
        if (q) {
            if (unicode::to_lower(n.title).find(*q) == std::string::npos) {
                // The offset counts bytes in the lower-cased text and can differ from the place in
                // the original, so it serves for ordering only.
                pos = unicode::to_lower(plain).find(*q);
                if (pos == std::string::npos)
                    continue;
                group = 1;
            }
        }
        ranked.push_back(
            {group,
             pos,
             {n.video_id, n.title, std::string(utf8::first_chars(plain, kPreviewChars)),
              utf8::length(plain)}});
    }
    // Stability keeps the given order among ties. If A matches in the body at 40, B in the title
    // and C in the body at 5, the result is B, C, A.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        return std::tie(a.group, a.pos) < std::tie(b.group, b.pos);
    });
    std::vector<StudyNoteSummary> out;
    out.reserve(ranked.size());
    for (auto &r : ranked)
        out.push_back(std::move(r.summary));
    return out;
}

std::string study_note_html_to_markdown(const std::string &html) {
    return html_md::html_to_markdown(html);
}

std::vector<db::models::VocabEntry> get_vocabulary(AppState &state, std::int64_t video_id) {
    return record_step([&] { return db::get_vocabulary(state.db, video_id); });
}

std::string get_study_note(AppState &state, std::int64_t video_id) {
    return runtime::run_blocking(
        [&] { return record_step([&] { return db::get_study_note(state.db, video_id); }); });
}

void save_study_note(AppState &state, std::int64_t video_id, const std::string &content) {
    runtime::run_blocking(
        [&] { record_step([&] { db::save_study_note(state.db, video_id, content); }); });
}

std::vector<StudyNoteSummary> study_notes_list(AppState &state,
                                               const std::optional<std::string> &query) {
    auto notes = runtime::run_blocking(
        [&] { return record_step([&] { return db::get_study_notes_for_browser(state.db); }); });
    // A blank query becomes none, which lists every note. Any other query is passed on untrimmed,
    // so its outer spaces take part in the match.
    std::optional<std::string> q;
    if (query && !utf8::trim(*query).empty())
        q = query;
    return rank_study_notes(notes, q);
}

namespace {

using Rows = std::vector<academic::PosLevel>;

// Checks columns from up to, but not including, count; a NULL or a number makes the row unusable
// to both callers. It runs before the text is read, since SQLite leaves the column type undefined
// after a conversion.
bool texts(const db::Statement &st, int count, int from = 0) {
    for (int col = from; col < count; ++col)
        if (sqlite3_column_type(st.handle(), col) != SQLITE_TEXT)
            return false;
    return true;
}

// For n = 3 this gives "?1,?2,?3". Numbering starts at 1 to match SQLite's bind indexes.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) {
        if (i > 1)
            out += ',';
        out += '?';
        out += std::to_string(i);
    }
    return out;
}

// The column order is what graded_rows reads by index. A NULL part of speech becomes empty text
// and so passes the text check, while the last condition drops NULL levels as well as empty ones.
db::Statement batch_statement(db::Connection &dict, std::size_t n) {
    return dict.prepare("SELECT word, COALESCE(pos,''), cefr FROM dictionary\n"
                        "             WHERE word IN (" +
                        placeholders(n) + ") AND cefr != ''");
}

// Every word's (part of speech, level) rows in row order, by the word's place in `words`, one
// statement run per kCefrChunk words. The full chunks share one prepared statement.
struct GradedRows {
    Rows rows;                        // grouped by word, in the words' order
    std::vector<std::uint32_t> first; // word i's rows are [first[i], first[i + 1])
    // With 2, 0 and 1 rows for three words, first is {0, 2, 2, 3}, so word 1 gets an empty span.
    // The extra last entry makes i + 1 valid for the final word. The span borrows from rows.
    std::span<const academic::PosLevel> of(std::size_t i) const {
        return std::span<const academic::PosLevel>(rows).subspan(first[i], first[i + 1] - first[i]);
    }
};

// Expects distinct words, with place mapping each to its index. For 250 words the chunks are 99,
// 99 and 52: the first two share one statement and the last prepares its own.
GradedRows graded_rows(db::Connection &dict, const std::vector<std::string_view> &words,
                       const std::unordered_map<std::string_view, std::size_t> &place) {
    std::vector<std::pair<std::uint32_t, academic::PosLevel>> found;
    std::optional<db::Statement> full;
    std::vector<std::uint32_t> order;
    for (std::size_t begin = 0; begin < words.size(); begin += kCefrChunk) {
        const std::size_t n = std::min(kCefrChunk, words.size() - begin);
        std::optional<db::Statement> part;
        db::Statement *st = nullptr;
        if (n == kCefrChunk) {
            if (!full)
                full.emplace(batch_statement(dict, n));
            st = &*full;
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // this must come before the binding below.
            st->reset();
        } else {
            st = &part.emplace(batch_statement(dict, n));
        }
        // Bound in byte order, without a copy (the pairs' words outlive the statement). SQLite
        // files the list in a sorted index of its own before it seeks, so a sorted list goes in
        // at the end each time, and the rows tend to come back in the same order: a cursor over
        // the sorted words then names each row's word, the map only those that come otherwise.
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            order[i] = static_cast<std::uint32_t>(begin + i);
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return words[a] < words[b]; });
        for (std::size_t i = 0; i < n; ++i)
            st->bind_unowned(static_cast<int>(i + 1), words[order[i]]);
        // The cursor only moves forward and stays put while rows repeat a word. If "pear" comes
        // back before "apple", the cursor has already passed "apple", and the map finds it
        // instead.
        std::size_t cursor = 0;
        while (st->step()) {
            if (!texts(*st, 3))
                continue;
            const std::string_view word = st->text_view(0);
            while (cursor < n && words[order[cursor]] < word)
                ++cursor;
            std::size_t at = 0;
            if (cursor < n && words[order[cursor]] == word) {
                at = order[cursor];
            } else if (auto it = place.find(word); it != place.end()) {
                at = it->second;
            } else {
                // A returned spelling that equals no requested word byte for byte has no place to
                // go and is dropped.
                continue;
            }
            found.emplace_back(static_cast<std::uint32_t>(at),
                               academic::PosLevel(st->text_view(1), st->text_view(2)));
        }
    }
    // Grouped by word, each word's rows in the order they came.
    GradedRows out;
    // Counts are stored one place to the right so that the running sum turns them into start
    // offsets. Rows found for words 2, 0, 2 of three give {0, 1, 0, 2}, then {0, 1, 1, 3}.
    out.first.assign(words.size() + 1, 0);
    for (const auto &f : found)
        ++out.first[f.first + 1];
    for (std::size_t i = 1; i < out.first.size(); ++i)
        out.first[i] += out.first[i - 1];
    // The write positions are a copy, because first must keep the starts that GradedRows::of
    // relies on. With no words, first still has one entry, so end() - 1 is valid.
    std::vector<std::uint32_t> next(out.first.begin(), out.first.end() - 1);
    out.rows.resize(found.size());
    for (auto &[at, row] : found)
        out.rows[next[at]++] = std::move(row);
    return out;
}

// The rows of one word, on a statement prepared once per lookup.
Rows word_rows(db::Statement &st, std::string_view word) {
    st.reset();
    st.bind(1, word);
    Rows rows;
    while (st.step())
        if (texts(st, 2))
            rows.emplace_back(st.text_view(0), st.text_view(1));
    return rows;
}

// The word's Zipf value; none for no row, a value that is not a number, or a failing read.
std::optional<double> zipf_of(db::Connection &dict, std::optional<db::Statement> &st,
                              std::string_view word) {
    // A database error, such as a missing word_zipf table, leaves the word without a value instead
    // of failing the whole lookup. If preparing throws, st stays empty and the next word tries
    // again.
    try {
        if (!st)
            st.emplace(dict.prepare("SELECT zipf FROM word_zipf WHERE word = ?1"));
        st->reset();
        st->bind(1, word);
        if (!st->step())
            return std::nullopt;
        // Reading a NULL or non-numeric text as a double would yield 0, which would pass for a
        // real value.
        const int type = sqlite3_column_type(st->handle(), 0);
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
            return std::nullopt;
        return st->get_double(0);
    } catch (const db::SqliteError &) {
        return std::nullopt;
    }
}

// The comparison is exact: a missing part of speech, "Noun" or "pronoun" all give false.
bool zipf_graded_pos(const std::optional<std::string> &pos) {
    return pos && (*pos == "adjective" || *pos == "adverb" || *pos == "noun" || *pos == "verb");
}

} // namespace

nlohmann::ordered_json lookup_cefr(db::Connection &dict, const std::vector<CefrPair> &pairs) {
    // Each distinct word's place in `words`, in order of first appearance.
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(pairs.size());
    std::vector<std::string_view> words;
    std::vector<std::size_t> pair_word(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // emplace leaves an existing key alone, so words run, go, run give the list {run, go} and
        // pair_word {0, 1, 0}.
        auto [it, fresh] = place.emplace(pairs[i].word, words.size());
        if (fresh)
            words.push_back(pairs[i].word);
        pair_word[i] = it->second;
    }
    const auto rows = graded_rows(dict, words, place);

    std::optional<db::Statement> piece_st;
    std::optional<db::Statement> zipf_st;
    auto out = nlohmann::ordered_json::object();
    // The object's own insert searches its keys one by one; for long lists the entries are
    // placed through each word's place instead.
    auto &entries =
        static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>> &>(
            out.get_ref<nlohmann::ordered_json::object_t &>());
    entries.reserve(words.size());
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> entry_at(words.size(), kNone);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto &p = pairs[i];
        const bool phrase = p.word.find(' ') != std::string::npos;
        std::optional<std::string> level;
        std::string pos = p.pos.value_or("");
        // When rows exist but none resolves, the pair stays ungraded, as the fallbacks below apply
        // only to words without rows. A resolved row's part of speech replaces the requested one
        // for scoring.
        if (const auto found = rows.of(pair_word[i]); !found.empty()) {
            if (auto row = academic::resolve_cefr(found, p.pos)) {
                pos = std::move(row->first);
                level = std::move(row->second);
            }
        } else if (!phrase && zipf_graded_pos(p.pos)) {
            if (auto z = zipf_of(dict, zipf_st, p.word))
                if (auto l = academic::zipf_to_cefr(static_cast<float>(*z)))
                    level = std::string(*l);
        } else if (phrase) {
            if (!piece_st)
                piece_st.emplace(dict.prepare("SELECT COALESCE(pos,''), cefr FROM dictionary WHERE "
                                              "word = ?1 AND cefr != ''"));
            std::vector<std::string> levels;
            // Words of the phrase that have no resolved level add nothing, so phrase_cefr sees
            // only the levels found, possibly none.
            for (std::string_view piece : utf8::split_white_space(p.word))
                if (auto row = academic::resolve_cefr(word_rows(*piece_st, piece), std::nullopt))
                    levels.push_back(row->second);
            level = academic::phrase_cefr(levels);
        }
        // Skipping here also leaves in place a grade that an earlier pair gave the same word.
        if (!level || level->empty())
            continue;
        // The score must be computed before the next line moves the level's text away.
        const float score = academic::academic_score(*level, phrase ? "phrase" : pos);
        nlohmann::ordered_json info = CefrInfo{std::move(*level), score};
        // A repeated word overwrites its value where it stands, so entries keep the order in which
        // words were first graded.
        if (auto &at = entry_at[pair_word[i]]; at != kNone) {
            entries[at].second = std::move(info);
        } else {
            at = entries.size();
            entries.emplace_back(p.word, std::move(info));
        }
    }
    return out;
}

// The connection is opened, used and closed inside one blocking step. That matters because
// SQLITE_OPEN_NOMUTEX turns off SQLite's own locking for it, so two threads must not use it at
// once.
nlohmann::ordered_json lookup_cefr_with_pos(const std::vector<CefrPair> &pairs) {
    return runtime::run_blocking([&] {
        return record_step([&] {
            const std::filesystem::path file =
                paths::app_data_dir() / vocabulary::dict_setup::kDictionaryFileName;
            // With the error code, a failing file check returns false instead of throwing, and is
            // reported as a missing dictionary.
            std::error_code ec;
            if (!std::filesystem::exists(file, ec))
                throw CommandError::message("dictionary.db not found at " + file.string());
            db::Connection dict(file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
            // Reading the pages in place saves a copy of each: the words of a list lie all over
            // the file, so a lookup touches most of it.
            dict.execute_batch("PRAGMA mmap_size = 268435456");
            return lookup_cefr(dict, pairs);
        });
    });
}

} // namespace lumora::commands::notes_vocab
