/*
 * Finds a piece of text in video titles, subtitle lines, line notes, study notes, vocabulary cards
 * and speaker names, and shapes every match into a SearchHit for display. search_conn runs one
 * LIKE statement per kind, one after another on the caller's connection, and gathers the hits in a
 * single list that is cut to the limit at the end. Lines and line notes can be read through a
 * full-text index, which has to be ready and caught up before pick weighs it against a plain scan.
 * The remaining functions shape what is shown: snippets, time labels, text without tags and the
 * JSON form.
 */
#include "search/search.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "db/sqlite.hpp"
#include "library/content_lang.hpp"
#include "search/subtitle_search_index.hpp"
#include "subtitles/cue_markup.hpp"

namespace lumora::search {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kSnippetSide = 30;
constexpr std::size_t kSnippetFallback = 80;
// Above this many candidate lines a word is common: its matches lie close together in cue order,
// so the plain scan in that order meets its eight rows sooner than the candidates can be sorted.
constexpr std::int64_t kCandidateCap = 512;

// Turns code points back into UTF-8. The reserve counts one byte for each, so longer characters
// may still make the string grow.
std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps)
        utf8::append(out, c);
    return out;
}

// The first position of `needle` in `text` (code points), or none.
std::optional<std::size_t> find_lower(std::string_view text, std::string_view needle) {
    // The position counts code points of the lowered text. snippet_around uses it in the text as
    // given, so it relies on lowering to keep the number of code points.
    const auto t = utf8::code_points(unicode::to_lower(text));
    const auto n = utf8::code_points(unicode::to_lower(needle));
    // An empty needle counts as not found, so contains_ci answers false for it and snippet_around
    // falls back to the start of the text.
    if (n.empty() || n.size() > t.size())
        return std::nullopt;
    auto it =
        std::search(t.begin(), t.end(), std::boyer_moore_horspool_searcher(n.begin(), n.end()));
    if (it == t.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - t.begin());
}

std::string secondary_line(const std::string &title, double start) {
    return fmt::format("{} \u00b7 {}", title, time_label(start));
}

SearchHit hit(std::string kind, std::string primary) {
    SearchHit h;
    h.kind = std::move(kind);
    h.primary = std::move(primary);
    return h;
}

using RowFn = std::function<void(db::Statement &)>;

// Every statement given here must take the pattern as ?1 and the row limit as ?2. The callback
// sees the statement standing on the current row, so it has to copy out what it wants to keep
// before the next step.
void run(db::Connection &conn, std::string_view sql, const std::string &pattern, const RowFn &row) {
    auto st = conn.prepare(sql);
    st.bind(1, pattern);
    st.bind(2, kPerKind);
    while (st.step())
        row(st);
}

// The Part's two statements over lines scan `subtitles`; with the index they read only the
// candidate lines the index finds for the same pattern, then apply the same test.
constexpr const char *kSubtitleScan =
    "SELECT s.id, s.video_id, v.title, s.start_time, s.text, s.text_secondary\n"
    "FROM subtitles s\n"
    "JOIN videos v ON v.id = s.video_id\n"
    "WHERE s.text LIKE ?1 COLLATE NOCASE\n"
    "OR (s.text_secondary IS NOT NULL AND s.text_secondary LIKE ?1 COLLATE NOCASE)\n"
    "ORDER BY s.video_id, s.start_time\n"
    "LIMIT ?2";
// The columns, their order, the sorting and the limit match kSubtitleScan, because one row
// callback reads both. A change to one statement belongs in the other as well, or the hits would
// depend on how common the word is.
constexpr const char *kSubtitleIndexed =
    "SELECT s.id, s.video_id, v.title, s.start_time, s.text, s.text_secondary\n"
    "FROM subtitles s\n"
    "JOIN videos v ON v.id = s.video_id\n"
    "WHERE s.id IN (SELECT rowid FROM subtitles_fts_text WHERE text LIKE ?1\n"
    "               UNION SELECT rowid FROM subtitles_fts_secondary WHERE text_secondary LIKE ?1)\n"
    "AND (s.text LIKE ?1 COLLATE NOCASE\n"
    "OR (s.text_secondary IS NOT NULL AND s.text_secondary LIKE ?1 COLLATE NOCASE))\n"
    "ORDER BY s.video_id, s.start_time\n"
    "LIMIT ?2";
// Each side stops at the cap; their sum over-counts lines found by both, which only makes a
// borderline word count as common a little sooner.
constexpr const char *kSubtitleCandidates =
    "SELECT (SELECT COUNT(*) FROM (SELECT rowid FROM subtitles_fts_text\n"
    "                              WHERE text LIKE ?1 LIMIT ?2))\n"
    "     + (SELECT COUNT(*) FROM (SELECT rowid FROM subtitles_fts_secondary\n"
    "                              WHERE text_secondary LIKE ?1 LIMIT ?2))";
// An empty query gives the pattern "%%", which matches an empty note too; the second test keeps
// such lines out. A NULL note fails the LIKE by itself.
constexpr const char *kNoteScan = "SELECT s.id, s.video_id, v.title, s.start_time, s.note\n"
                                  "FROM subtitles s\n"
                                  "JOIN videos v ON v.id = s.video_id\n"
                                  "WHERE s.note LIKE ?1 COLLATE NOCASE AND s.note != ''\n"
                                  "ORDER BY s.video_id, s.start_time\n"
                                  "LIMIT ?2";
constexpr const char *kNoteIndexed =
    "SELECT s.id, s.video_id, v.title, s.start_time, s.note\n"
    "FROM subtitles s\n"
    "JOIN videos v ON v.id = s.video_id\n"
    "WHERE s.id IN (SELECT rowid FROM subtitles_fts_note WHERE note LIKE ?1)\n"
    "AND s.note LIKE ?1 COLLATE NOCASE AND s.note != ''\n"
    "ORDER BY s.video_id, s.start_time\n"
    "LIMIT ?2";
// The inner LIMIT ends the count early, so a very common word costs no more than the cap.
constexpr const char *kNoteCandidates =
    "SELECT COUNT(*) FROM (SELECT rowid FROM subtitles_fts_note WHERE note LIKE ?1 LIMIT ?2)";

// Which statement reads the lines: the indexed one when the index can narrow this pattern to a
// few candidates, the scan otherwise.
const char *pick(db::Connection &conn, bool indexed, const std::string &pattern,
                 const char *candidates, const char *with_index, const char *scan) {
    if (!indexed)
        return scan;
    // Counting up to 513 is enough to tell "at most 512" from "more". With notes, 512 candidates
    // still use the index and 513 do not. With lines the two sides are added, so 300 matches in
    // each give 600 and choose the scan, even if they are the same 300 lines.
    return conn.query_int(candidates, pattern, kCandidateCap + 1) > kCandidateCap ? scan
                                                                                  : with_index;
}

} // namespace

// Absent values are written as null instead of being left out, so each hit carries the same eight
// keys, in this order.
void to_json(nlohmann::ordered_json &j, const SearchHit &h) {
    auto opt = [](const auto &v) -> nlohmann::ordered_json {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    j = nlohmann::ordered_json::object();
    j["kind"] = h.kind;
    j["primary"] = h.primary;
    j["secondary"] = opt(h.secondary);
    j["snippet"] = opt(h.snippet);
    j["video_id"] = opt(h.video_id);
    j["subtitle_id"] = opt(h.subtitle_id);
    j["seek_secs"] = opt(h.seek_secs);
    j["speaker_id"] = opt(h.speaker_id);
}

// Drops whatever stands between "<" and ">", with the brackets. Nothing is put in place of a tag,
// so "<p>one</p><p>two</p>" becomes "onetwo"; an unclosed "<" drops the rest of the text, and
// entities such as &amp; stay as written.
std::string strip_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inside = false;
    // "<" and ">" are ASCII, never part of a longer UTF-8 sequence, so bytes serve as characters.
    for (char c : text) {
        if (c == '<')
            inside = true;
        else if (c == '>')
            inside = false;
        else if (!inside)
            out += c;
    }
    return out;
}

bool contains_ci(std::string_view text, std::string_view needle) {
    return find_lower(text, needle).has_value();
}

// Cuts out the match with up to 30 code points on each side. In a text of 100 with a match of 5 at
// position 50, the piece runs from 20 to 85 and gets an ellipsis at both ends; with the match at
// 10 it starts at 0 and has none in front.
std::string snippet_around(std::string_view text, std::string_view query) {
    const auto chars = utf8::code_points(text);
    const auto p = find_lower(text, query);
    // The SQL may have matched something this text no longer shows, such as a tag or another
    // column. The first 80 characters then stand in, without an ellipsis.
    if (!p)
        return std::string(utf8::first_chars(text, kSnippetFallback));
    const std::size_t n = chars.size();
    const std::size_t len = utf8::length(query);
    // The comparison comes first because the positions are unsigned: 10 - 30 would wrap to a huge
    // number.
    const std::size_t start = *p < kSnippetSide ? 0 : *p - kSnippetSide;
    const std::size_t end = std::min(n, *p + len + kSnippetSide);
    std::string out;
    if (*p > kSnippetSide)
        out += kEllipsis;
    // substr throws when its start lies past the end, and end - start would wrap, so both are
    // ruled out here.
    if (start < end)
        out += encode(std::u32string_view(chars).substr(start, end - start));
    if (*p + len + kSnippetSide < n)
        out += kEllipsis;
    return out;
}

std::string time_label(double seconds) {
    // NaN needs its own test, since every comparison with it is false. The cap at 1e18 keeps
    // infinity and huge values within the range of the integer cast, which would otherwise be
    // undefined.
    const double clamped = std::isnan(seconds) || seconds < 0 ? 0.0 : seconds;
    const auto s = static_cast<std::uint64_t>(std::trunc(std::min(clamped, 1e18)));
    // Fractions are cut, not rounded: 3599.9 gives 59:59, and 3661 gives 01:01:01.
    if (s <= 3599)
        return fmt::format("{:02}:{:02}", (s % 3600) / 60, s % 60);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

// Measures the longest stretch without a wildcard, in code points, so a Hangul syllable counts as
// one. "%a_bcd%" has stretches of 1 and 3, and the 3 is held against kMinIndexedRun.
bool pattern_uses_index(std::string_view pattern) {
    std::size_t run = 0, longest = 0;
    for (char32_t c : utf8::code_points(pattern)) {
        run = (c == U'%' || c == U'_') ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest >= kMinIndexedRun;
}

std::vector<SearchHit> search_conn(db::Connection &conn, const std::string &query,
                                   std::size_t limit) {
    // A % or _ typed in the query keeps its LIKE meaning, and pattern_uses_index ends a stretch at
    // it accordingly.
    const std::string pattern = "%" + query + "%";
    const bool indexed = pattern_uses_index(pattern) && db::subtitle_search_index_ready(conn);
    // Must come before pick and the indexed statements: they take their candidates from the index
    // alone, so a line not yet in it would not be found.
    if (indexed)
        db::catch_up_subtitle_search_index(conn);
    std::vector<SearchHit> hits;

    // The order of the statements is the order of the hits, so titles are the last to be lost when
    // the list is cut.
    run(conn,
        "SELECT id, title FROM videos\n"
        "WHERE title LIKE ?1 COLLATE NOCASE\n"
        "AND kind = 'media'\n"
        "ORDER BY created_at DESC\n"
        "LIMIT ?2",
        pattern, [&](db::Statement &st) {
            SearchHit h = hit("video", st.get_text(1));
            h.video_id = st.get_int(0);
            hits.push_back(std::move(h));
        });

    // A line is shown as its words, without the markup it may have been found through; each
    // video's study language is asked once.
    std::unordered_map<std::int64_t, std::string> languages;
    auto language_of = [&](std::int64_t video_id) -> const std::string & {
        auto it = languages.find(video_id);
        // References into an unordered_map survive later insertions, so the returned one stays
        // valid while the map grows.
        if (it == languages.end())
            it = languages.emplace(video_id, content_lang::resolve_for_video(conn, video_id)).first;
        return it->second;
    };
    run(conn, pick(conn, indexed, pattern, kSubtitleCandidates, kSubtitleIndexed, kSubtitleScan),
        pattern, [&](db::Statement &st) {
            const std::string text =
                srt::cue_words_text(st.get_text(4), language_of(st.get_int(1)));
            auto second = st.get_optional_text(5);
            if (second)
                second = srt::cue_plain_text(*second);
            // The second text is shown only when it holds the query and the first does not. When
            // neither does, because the match lay in the markup, the first text is shown.
            const std::string *shown = &text;
            if (second && !contains_ci(text, query) && contains_ci(*second, query))
                shown = &*second;
            const double start = st.get_double(3);
            SearchHit h = hit("subtitle", snippet_around(*shown, query));
            h.secondary = secondary_line(st.get_text(2), start);
            h.video_id = st.get_int(1);
            h.subtitle_id = st.get_int(0);
            h.seek_secs = start;
            hits.push_back(std::move(h));
        });

    run(conn, pick(conn, indexed, pattern, kNoteCandidates, kNoteIndexed, kNoteScan), pattern,
        [&](db::Statement &st) {
            const double start = st.get_double(3);
            // The statement tests the stored note with its tags, while the snippet is made from
            // the words alone.
            SearchHit h = hit("note", snippet_around(strip_html(st.get_text(4)), query));
            h.secondary = secondary_line(st.get_text(2), start);
            h.video_id = st.get_int(1);
            h.subtitle_id = st.get_int(0);
            h.seek_secs = start;
            hits.push_back(std::move(h));
        });

    run(conn,
        "SELECT id, title, study_note\n"
        "FROM videos\n"
        "WHERE study_note IS NOT NULL AND study_note != ''\n"
        "AND study_note LIKE ?1 COLLATE NOCASE\n"
        "ORDER BY created_at DESC\n"
        "LIMIT ?2",
        pattern, [&](db::Statement &st) {
            SearchHit h = hit("study_note", snippet_around(strip_html(st.get_text(2)), query));
            h.secondary = st.get_text(1);
            h.video_id = st.get_int(0);
            hits.push_back(std::move(h));
        });

    // The LEFT JOIN keeps cards that have no matching video. An empty or missing video title gives
    // way to the card's own source title, which may itself be NULL, hence the optional read below.
    run(conn,
        "SELECT vc.media_id, COALESCE(NULLIF(v.title, ''), vc.source_title), vc.target_word, "
        "vc.sentence,\n"
        "vc.start_ms\n"
        "FROM vocab_cards vc\n"
        "LEFT JOIN videos v ON v.id = vc.media_id\n"
        "WHERE vc.target_word LIKE ?1 COLLATE NOCASE\n"
        "OR vc.sentence    LIKE ?1 COLLATE NOCASE\n"
        "OR vc.surface_form LIKE ?1 COLLATE NOCASE\n"
        "ORDER BY vc.created_at DESC\n"
        "LIMIT ?2",
        pattern, [&](db::Statement &st) {
            SearchHit h = hit("vocab", st.get_text(2));
            h.secondary = st.get_optional_text(1);
            // The card may have matched by its word or surface form only; the snippet is then the
            // beginning of the sentence.
            h.snippet = snippet_around(st.get_text(3), query);
            h.video_id = st.get_int(0);
            // Cards store milliseconds and hits carry seconds: 12500 becomes 12.5.
            h.seek_secs = static_cast<double>(st.get_int(4)) / 1000.0;
            hits.push_back(std::move(h));
        });

    run(conn,
        "SELECT id, name, role FROM speakers\n"
        "WHERE name LIKE ?1 COLLATE NOCASE AND auto_generated = 0\n"
        "ORDER BY name\n"
        "LIMIT ?2",
        pattern, [&](db::Statement &st) {
            SearchHit h = hit("speaker", st.get_text(1));
            h.secondary = st.get_text(2);
            h.speaker_id = st.get_text(0);
            hits.push_back(std::move(h));
        });

    // Every kind has been searched by now, whatever the limit. The cut takes from the end, so
    // speakers go first, then vocabulary cards.
    if (hits.size() > limit)
        hits.resize(limit);
    return hits;
}

} // namespace lumora::search
