#pragma once
// The learner's study notes (read, saved, listed and ranked by a search text, turned into
// Markdown), the vocabulary list of a video, and the CEFR grading of word lists against the
// dictionary file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "db/sqlite.hpp"
#include "search/memory/bookkeeping.hpp"
#include "words/records.hpp"

namespace lumora::commands::notes_vocab {

// One entry of the note browser.
struct StudyNoteSummary {
    std::int64_t video_id = 0;
    std::string video_title;
    std::string preview;          // the first kPreviewChars characters of the plain text
    std::uint64_t char_count = 0; // characters of the plain text
    bool operator==(const StudyNoteSummary &) const = default;
};
void to_json(nlohmann::ordered_json &j, const StudyNoteSummary &s);

inline constexpr std::size_t kPreviewChars = 200;

// The grade of one word.
struct CefrInfo {
    std::string cefr;
    float score = 0; // vocabulary::academic::academic_score
};
void to_json(nlohmann::ordered_json &j, const CefrInfo &c);

// One [word, part of speech or null] of a lookup.
struct CefrPair {
    std::string word;
    std::optional<std::string> pos;
};

// Distinct words per batch query: SQLite's default limit on numbered parameters of old builds is
// 999, and a short statement is cheap to prepare.
inline constexpr std::size_t kCefrChunk = 99;

// The notes as summaries. Without a query (none, or one of white space only: the caller decides)
// every note stays in the given order; with one, only notes whose title or plain text holds it
// (both lower-cased), title matches first, then body matches by the byte position of the first
// occurrence; the given order among equals.
std::vector<StudyNoteSummary> rank_study_notes(const std::vector<db::StudyNoteRow> &notes,
                                               const std::optional<std::string> &query);

// A note's HTML as Markdown (html_md::html_to_markdown), unchanged.
std::string study_note_html_to_markdown(const std::string &html);

// A video's words, most frequent first, with every moment each is spoken (db::get_vocabulary).
std::vector<db::models::VocabEntry> get_vocabulary(AppState &state, std::int64_t video_id);

std::string get_study_note(AppState &state, std::int64_t video_id);
void save_study_note(AppState &state, std::int64_t video_id, const std::string &content);
// Every non-empty note, newest video first, ranked by `query` when it holds more than white space.
std::vector<StudyNoteSummary> study_notes_list(AppState &state,
                                               const std::optional<std::string> &query);

// The lookup on an open dictionary connection: an object from each graded word (as given) to its
// CefrInfo; ungraded words are left out, and a word listed twice keeps its last grade. Throws
// when a batch or phrase-piece query cannot be prepared or run.
nlohmann::ordered_json lookup_cefr(db::Connection &dict, const std::vector<CefrPair> &pairs);
// lookup_cefr on "dictionary.db" of the application-data folder, opened read-only for this call.
nlohmann::ordered_json lookup_cefr_with_pos(const std::vector<CefrPair> &pairs);

} // namespace lumora::commands::notes_vocab

namespace lumora::commands {

template <> struct Decode<notes_vocab::CefrPair> {
    static constexpr bool optional = false;
    static notes_vocab::CefrPair from(const nlohmann::json &v);
};

std::vector<CommandSpec> notes_vocab_commands();

} // namespace lumora::commands
