/*
 * Turns a video's subtitle lines into lemma rows, with the dictionary read from SQLite into a
 * read-only snapshot. The snapshot sits in a cache checked against the file's stat data; a run
 * holds its own shared_ptr, so a replaced cache does not disturb it. Each line is cut into surface
 * tokens, read by the lemmatizer and scanned for phrases, and the tokens no phrase covers become
 * word rows. Tokens, readings and lemmas share one index, which maps a match on lemmas back to the
 * spoken text. The run gate is taken before the cache lock, never after it.
 */
#include "words/nlp.hpp"

#include <algorithm>

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/word_span.hpp"
#include "cards/card.hpp"
#include "db/sqlite.hpp"
#include "library/content_lang.hpp"
#include "subtitles/cue_markup.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/word_rows.hpp"
#include "words/dict_setup.hpp"
#include "words/lemmatizer.hpp"

namespace lumora::vocabulary {

std::string_view source_text(NlpSource source) {
    return source == NlpSource::Spacy ? "spacy" : "local";
}

std::string_view reason_text(DegradedReason reason) {
    switch (reason) {
    case DegradedReason::Offline:
        return "offline";
    case DegradedReason::NotConfigured:
        return "not_configured";
    case DegradedReason::NotSignedIn:
        return "not_signed_in";
    case DegradedReason::Auth:
        return "auth";
    case DegradedReason::ApiError:
        return "api_error";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "api_error";
}

void to_json(nlohmann::ordered_json &j, const NlpOutcome &o) {
    j = nlohmann::ordered_json::object();
    j["source"] = source_text(o.source);
    j["token_count"] = o.token_count;
    // Both arms are spelled as ordered_json because a conditional needs one common type. The key
    // is written even without a reason, as null.
    j["degraded_reason"] = o.degraded_reason
                               ? nlohmann::ordered_json(reason_text(*o.degraded_reason))
                               : nlohmann::ordered_json(nullptr);
    j["detail"] = o.detail ? nlohmann::ordered_json(*o.detail) : nlohmann::ordered_json(nullptr);
}

} // namespace lumora::vocabulary

namespace lumora::vocabulary::nlp {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
// The same text source_text gives for NlpSource::Local.
constexpr const char *kLocalSource = "local";
constexpr const char *kPhraseKind = "phrasal_verb";
constexpr const char *kWordKind = "word";

// The file a snapshot was read from, as it was then: a file renamed over it (a replaced
// dictionary) or written since differs in one of these.
struct FileStamp {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp &) const = default;
};

// Any stat failure gives no stamp, which cached_dict_snapshot treats as a cache miss.
std::optional<FileStamp> stamp_of(const std::filesystem::path &file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::nullopt;
    // The cast comes before the multiplication, so the product is 64-bit even where time_t is
    // narrower: 2 s and 5 ns give 2'000'000'005.
    return FileStamp{file.string(), st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                         st.st_mtim.tv_nsec};
}

// Guards g_cache and g_cache_stamp, which must change together: the stamp describes the file that
// very snapshot came from.
std::mutex g_cache_mu;
std::shared_ptr<const DictSnapshot> g_cache;
std::optional<FileStamp> g_cache_stamp;

// SQLite can hold a number or a blob in a text column, so the stored type is checked before the
// text is read; reading first could convert the value. A NULL word fails here too, and load skips
// the row.
bool all_text(const db::Statement &st) {
    for (int col = 0; col < 3; ++col)
        if (sqlite3_column_type(st.handle(), col) != SQLITE_TEXT)
            return false;
    return true;
}

// A row's part of speech as the lemmatizer's class and as a constant text for its hints.
std::pair<unsigned, std::string_view> sense_of(std::string_view pos) {
    // The name returned views this constant table, not the caller's text, which belongs to a
    // SQLite row and is gone after the next step.
    static constexpr std::string_view kNames[] = {
        "noun",           "verb",        "adjective",
        "adverb",         "pronoun",     "determiner",
        "preposition",    "conjunction", "infinitive marker",
        "modal verb",     "number",      "exclamation",
        "auxiliary verb", "linking verb"};
    for (std::string_view name : kNames)
        if (pos == name) {
            // The suffix test gathers "modal verb", "auxiliary verb" and "linking verb" under the
            // verb class. "adverb" ends in "verb" as well, so it is excluded there and reaches its
            // own case.
            const unsigned cls = name == "noun" ? lemmatizer::kNounClass
                                 : name.ends_with("verb") && name != "adverb"
                                     ? lemmatizer::kVerbClass
                                 : name == "adjective" ? lemmatizer::kAdjectiveClass
                                 : name == "adverb"    ? lemmatizer::kAdverbClass
                                                       : lemmatizer::kOtherClass;
            return {cls, name};
        }
    // An unknown or empty part of speech still counts as a sense of the word, but its empty name
    // gives no hint.
    return {lemmatizer::kOtherClass, ""};
}

// Files one row either as a phrase or as a single word. " Look up " becomes the phrase "look up";
// "run" without a level goes into words alone, so the lemmatizer knows it but pick_pos finds
// nothing.
void add_row(DictSnapshot &snap, std::string_view raw_word, std::string_view level,
             std::string_view pos) {
    const std::string_view trimmed = utf8::trim(raw_word);
    // Nearly every row is ASCII, whose Unicode lower case is its ASCII one: the full mapping only
    // where it can differ keeps the load of a hundred thousand rows short.
    std::string w = std::all_of(trimmed.begin(), trimmed.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; })
                        ? utf8::ascii_lower(trimmed)
                        : unicode::to_lower(trimmed);
    if (w.empty())
        return;
    if (w.find(' ') != std::string::npos || w.find(kEllipsis) != std::string::npos) {
        // An entry such as "as…" comes here for its ellipsis but yields the single token "as", so
        // it is dropped and enters neither phrases nor words.
        auto tokens = phrase_matcher::tokenize_phrase(w);
        if (tokens.size() >= 2)
            snap.phrases.push_back(
                {std::move(w), std::move(tokens), std::string(pos), std::string(level)});
        return;
    }
    if (!level.empty()) {
        // levels gets a copy of the key, because words takes the string by move below; this block
        // has to stay ahead of that move.
        auto it = snap.levels.find(std::string_view(w));
        if (it == snap.levels.end())
            it = snap.levels.emplace(w, std::vector<academic::PosLevel>{}).first;
        it->second.emplace_back(std::string(pos), std::string(level));
    }
    const auto [cls, name] = sense_of(pos);
    auto [it, fresh] = snap.words.try_emplace(std::move(w));
    // Only the first row names the word's first sense; later rows just add class bits. Rows "verb"
    // then "noun" for one word leave first as "verb" with both classes set.
    if (fresh)
        it->second.first = name;
    it->second.classes |= cls;
}

// Digits stay at a word's edges: "mp3" is a word of its own, never "mp".
bool is_letter_at_edge(char32_t c) { return word_span::is_word_char(c) || c == U'\'' || c == U'-'; }

// The caller keeps start + len within tokens. With {"He", "gave", "it", "up"}, start 1 and len 3
// give "gave it up".
std::string join_surface(const std::vector<std::string> &tokens, std::size_t start,
                         std::size_t len) {
    std::string out;
    for (std::size_t i = start; i < start + len; ++i) {
        if (i > start)
            out += ' ';
        out += tokens[i];
    }
    return out;
}

} // namespace

DictSnapshot DictSnapshot::load(const std::filesystem::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw Error("dictionary.db not found at " + path.string());
    // Opening and reading fail as db::SqliteError, with the database's own text.
    DictSnapshot snap;
    // Read-only mode does not create a missing file. NOMUTEX drops SQLite's own locking, which is
    // fine while the connection stays within this one call.
    db::Connection conn(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    // Room for every row up front: growing the tables row by row rehashes them a dozen times.
    const auto count = static_cast<std::size_t>(
        std::max<std::int64_t>(0, conn.query_int("SELECT COUNT(*) FROM dictionary")));
    // The count includes phrases and repeated words, so it is an upper bound for this table.
    snap.words.reserve(count);
    // COALESCE lets rows without a level or part of speech pass all_text. There is no ORDER BY, so
    // "first" in the snapshot means first as SQLite returns the rows.
    auto rows = conn.prepare("SELECT word, COALESCE(cefr,''), COALESCE(pos,'') FROM dictionary");
    while (rows.step()) {
        if (all_text(rows))
            add_row(snap, rows.text_view(0), rows.text_view(1), rows.text_view(2));
    }
    return snap;
}

std::optional<std::string> DictSnapshot::stored_pos(const lemmatizer::LemmaResult &r) const {
    // A graded row may carry an empty part of speech; it is passed over so that the lemmatizer's
    // hint gets its turn.
    if (auto pair = pick_pos(r.lemma, r.pos); pair && !pair->first.empty())
        return std::move(pair->first);
    if (!r.pos.empty())
        return std::string(r.pos);
    return std::nullopt;
}

std::optional<academic::PosLevel> DictSnapshot::pick_pos(std::string_view word,
                                                         std::string_view hint) const {
    auto it = levels.find(word);
    if (it == levels.end() || it->second.empty())
        return std::nullopt;
    // Any hint picks its part of speech: the lemmatizer hints a function word by its first sense.
    std::optional<std::string> asked;
    // An empty hint is passed on as no request at all, not as a request for a part of speech named
    // "".
    if (!hint.empty())
        asked = std::string(hint);
    return academic::resolve_cefr(it->second, asked);
}

std::shared_ptr<const DictSnapshot> cached_dict_snapshot() {
    std::filesystem::path data_dir;
    try {
        data_dir = paths::app_data_dir();
    } catch (const std::exception &e) {
        throw Error(std::string("dict path: ") + e.what());
    }
    const auto file = data_dir / dict_setup::kDictionaryFileName;
    // One stat per call: a snapshot of a file that has since been replaced is never handed out.
    const auto stamp = stamp_of(file);
    {
        std::lock_guard lock(g_cache_mu);
        // A missing stamp is never a hit, even against a missing stored one, so an absent file
        // leads on to the load and its error.
        if (g_cache && stamp && g_cache_stamp == stamp)
            return g_cache;
    }
    // Loaded outside the lock: readers of a filled cache never wait for a load. The stamp is
    // the one taken before the load, so a file changed meanwhile is read again next time.
    auto loaded = std::make_shared<const DictSnapshot>(DictSnapshot::load(file));
    std::lock_guard lock(g_cache_mu);
    // Two threads may miss together and both load. The second to arrive finds the same stamp,
    // drops its own copy and returns the first one's, so both share one snapshot.
    if (!g_cache || g_cache_stamp != stamp) {
        g_cache = std::move(loaded);
        g_cache_stamp = stamp;
    }
    return g_cache;
}

// The two flags carry what earlier pieces say about the next word. "Well, Mr. Holmes. - No!" gives
// Well (sentence), Mr (clause), Holmes (neither) and No (sentence).
std::vector<SurfaceToken> tokenize_line(std::string_view text) {
    std::vector<SurfaceToken> out;
    bool sentence_start = true;
    bool clause_start = false;
    for (std::string_view piece : utf8::split_white_space(text)) {
        // Trimming works on code points, so a multi-byte character is never cut in half.
        const std::u32string cps = utf8::code_points(piece);
        std::size_t begin = 0;
        std::size_t end = cps.size();
        while (begin < end && !is_letter_at_edge(cps[begin]))
            ++begin;
        while (end > begin && !is_letter_at_edge(cps[end - 1]))
            --end;
        bool has_letter = false;
        std::string token;
        for (std::size_t i = begin; i < end; ++i) {
            has_letter = has_letter || unicode::is_alphabetic(cps[i]);
            utf8::append(token, cps[i]);
        }
        // Looks only at what was trimmed off the end: the tail of yes." holds a full stop and ends
        // the sentence, while a dot inside a token does not.
        const bool ends_sentence =
            std::any_of(cps.begin() + static_cast<std::ptrdiff_t>(end), cps.end(), [](char32_t c) {
                return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026';
            });
        const bool ends_clause =
            std::any_of(cps.begin() + static_cast<std::ptrdiff_t>(end), cps.end(),
                        [](char32_t c) { return c == U',' || c == U';' || c == U':'; });
        if (has_letter) {
            // Starting a sentence outranks starting a clause, so a token never has both marks.
            out.push_back({std::move(token), sentence_start, clause_start && !sentence_start});
            clause_start = ends_clause;
            // "Mr. Holmes": a title's full stop ends no sentence.
            static constexpr std::string_view kTitles[] = {"Mr", "Mrs", "Ms", "Dr", "St"};
            // Read back from out because token has been moved from. The comparison is
            // case-sensitive: "Dr." keeps the sentence open, "DR." ends it.
            sentence_start = ends_sentence && std::find(std::begin(kTitles), std::end(kTitles),
                                                        out.back().text) == std::end(kTitles);
        } else {
            // A piece without a letter can raise the flags but not clear them, so in "yes, 42
            // then" the word "then" still starts a clause.
            clause_start = clause_start || ends_clause;
            // A dialogue dash ("- Yes. - No.") or a lone mark starts a new sentence too.
            sentence_start = sentence_start || ends_sentence ||
                             std::all_of(cps.begin(), cps.end(), [](char32_t c) {
                                 return c == U'-' || c == U'\u2013' || c == U'\u2014';
                             });
        }
    }
    return out;
}

std::vector<std::string> tokenize_surface(std::string_view text) {
    std::vector<std::string> out;
    for (auto &t : tokenize_line(text))
        out.push_back(std::move(t.text));
    return out;
}

// A std::mutex cannot be locked twice by one thread, so code already holding the gate must call
// run_for_video_locked.
std::mutex &nlp_gate() {
    static std::mutex gate;
    return gate;
}

std::size_t run_for_video_locked(const db::Database &db, std::int64_t video_id) {
    // Held for the whole run: the senses callback refers into it, and every line is read by the
    // same dictionary even if the file is replaced meanwhile.
    const auto snapshot = cached_dict_snapshot();
    const lemmatizer::SensesOf senses = [&snap = *snapshot](std::string_view w) {
        return snap.senses_of(w);
    };
    // The matcher takes its own copy of the phrases, which it sorts; building it once per run
    // spares that work for each line.
    const phrase_matcher::PhraseMatcher matcher(snapshot->phrases);
    const auto lines = db::get_subtitles(db, video_id);
    const std::string language = content_lang::resolve_for_video(db, video_id);

    std::vector<db::words::LemmaTokenRow> rows;
    std::vector<std::string> lemmas;
    std::vector<bool> covered;
    for (const auto &line : lines) {
        // A sound annotation ("[Music]", "(laughs)") is nobody's word.
        const auto marked =
            tokenize_line(srt::without_annotations(srt::cue_words_text(line.text, language)));
        if (marked.empty())
            continue;
        std::vector<std::string> tokens;
        std::vector<lemmatizer::LineWord> words;
        tokens.reserve(marked.size());
        words.reserve(marked.size());
        for (const auto &t : marked) {
            tokens.push_back(t.text);
            words.push_back({t.text, t.starts_sentence, t.starts_clause});
        }
        // The words before, in the same sentence, govern the form ("was cooking").
        const auto results = lemmatizer::read_line(words, senses);
        // Emptied for each line, so a phrase is never matched across two lines.
        lemmas.clear();
        for (const auto &r : results)
            lemmas.push_back(r.lemma);
        const auto matches = matcher.scan(lemmas);
        covered.assign(tokens.size(), false);
        const std::int64_t start_ms = card::cue_ms(line.start_time);
        for (const auto &m : matches) {
            for (std::size_t i = m.start; i < m.start + m.len; ++i)
                covered[i] = true;
            // The row pairs the entry's text with the words as spoken: a match of "look sth up"
            // may have the surface "looked it up". An empty part of speech is stored as none.
            rows.push_back(
                {line.id, m.text, m.pos.empty() ? std::nullopt : std::optional<std::string>(m.pos),
                 join_surface(tokens, m.start, m.len), start_ms, true, kPhraseKind, kLocalSource});
        }
        // Word rows follow the line's phrase rows, so rows within a line are not in text order.
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (covered[i])
                continue;
            const auto &r = results[i];
            rows.push_back({line.id, r.lemma, snapshot->stored_pos(r), tokens[i], start_ms, false,
                            kWordKind, kLocalSource});
        }
    }
    // Called even when rows is empty, so that an analysis that finds no words still replaces the
    // earlier tokens.
    db::replace_lemma_tokens(db, video_id, rows);
    return rows.size();
}

std::size_t run_for_video(const db::Database &db, std::int64_t video_id) {
    std::lock_guard lock(nlp_gate());
    return run_for_video_locked(db, video_id);
}

void ensure_lemma_tokens(const db::Database &db, std::int64_t video_id) {
    // Checked first without the gate, so a video that has tokens does not wait for another video's
    // run.
    if (db::lemma_tokens_count(db, video_id) > 0)
        return;
    std::lock_guard lock(nlp_gate());
    if (db::lemma_tokens_count(db, video_id) > 0)
        return;
    run_for_video_locked(db, video_id);
}

namespace testing {
// Snapshots already handed out live on through their own shared_ptr.
void reset_cache() {
    std::lock_guard lock(g_cache_mu);
    g_cache.reset();
    g_cache_stamp.reset();
}
} // namespace testing

} // namespace lumora::vocabulary::nlp
