#pragma once
// Local word analysis of a video's subtitles: the in-memory snapshot of the dictionary file that
// every word path shares (loaded once per process), the surface tokens of a line, and the pipeline
// that turns the lines into lemma-token rows (lemmatizer, multi-word expressions, parts of speech)
// and stores them. One local analysis runs at a time in the whole process, under one gate; the
// answer records of word extraction live here too.
//
// Failures are lumora::Error with the text the word-extraction and coverage commands pass on.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "words/academic.hpp"
#include "words/lemmatizer.hpp"
#include "words/phrase_matcher.hpp"

namespace lumora::vocabulary {

// Which road produced a video's stored tokens.
enum class NlpSource { Spacy, Local };
// Why the cloud lexical service was not used or did not succeed.
enum class DegradedReason { Offline, NotConfigured, NotSignedIn, Auth, ApiError };

// "spacy", "local".
std::string_view source_text(NlpSource source);
// "offline", "not_configured", "not_signed_in", "auth", "api_error".
std::string_view reason_text(DegradedReason reason);

// The answer of word extraction: {"source", "token_count", "degraded_reason", "detail"}.
struct NlpOutcome {
    NlpSource source = NlpSource::Local;
    std::uint64_t token_count = 0;
    std::optional<DegradedReason> degraded_reason;
    std::optional<std::string> detail;
};
void to_json(nlohmann::ordered_json &j, const NlpOutcome &o);

} // namespace lumora::vocabulary

namespace lumora::vocabulary::nlp {

// Hashing that looks texts up by view, without building a string per token.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <typename V> using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The dictionary file read into memory, read-only once loaded.
struct DictSnapshot {
    // Multi-word entries in the file's row order.
    std::vector<phrase_matcher::PhrasePattern> phrases;
    // Every single-word entry, trimmed and lower-cased, with the parts of speech of its rows and
    // the first of them (what the lemmatizer's suffix rules and hints ask of a word).
    TextMap<lemmatizer::WordSenses> words;
    // A single word's (part of speech, level) pairs in row order; only entries with a level.
    TextMap<std::vector<academic::PosLevel>> levels;

    // "dictionary.db not found at {}" when the file is not there; the database's own text when it
    // cannot be opened or queried.
    static DictSnapshot load(const std::filesystem::path &path);

    // Whether `word` is a single-word entry, byte for byte.
    bool dict_has(std::string_view word) const { return words.find(word) != words.end(); }
    // What the file holds of `word`: no classes when it is not a single-word entry.
    lemmatizer::WordSenses senses_of(std::string_view word) const {
        const auto it = words.find(word);
        return it == words.end() ? lemmatizer::WordSenses{} : it->second;
    }
    // The pair a token is graded by, given the lemmatizer's hint: the only pair; else the first of
    // the hinted part of speech ("verb" takes the verb family; any other hint, such as the
    // "pronoun" of a word's first sense, exactly); else the first verb, noun, adjective or adverb
    // pair, else the first pair.
    std::optional<academic::PosLevel> pick_pos(std::string_view word, std::string_view hint) const;
    // The part of speech a word token is stored with: that of the pair pick_pos gives for its
    // reading, else the reading's hint, else none.
    std::optional<std::string> stored_pos(const lemmatizer::LemmaResult &reading) const;
};

// The process-wide snapshot of "dictionary.db" in the application-data folder, loaded on first
// use and again once the file is another (replaced by a newer build, or written since); first
// writer wins among loads of one file. A failed load caches nothing ("dict path: {}" when the
// folder cannot be found), so a later call tries again.
std::shared_ptr<const DictSnapshot> cached_dict_snapshot();

// A line's words: split at white space, each piece trimmed of everything at its ends that is not
// a letter, an apostrophe or a hyphen-minus, and kept only when a letter remains. Case is kept.
std::vector<std::string> tokenize_surface(std::string_view text);
// The same tokens, each marked when it starts a sentence: the line's first word, and a word after
// one whose piece ends in ".", "!", "?" or "…" (a title such as "Mr." excepted) or after a
// dialogue dash. The lemmatizer takes a capital elsewhere for a name. A word after a piece that
// ends in ",", ";" or ":" inside a sentence is marked as starting a clause.
struct SurfaceToken {
    std::string text;
    bool starts_sentence = false;
    bool starts_clause = false;
    bool operator==(const SurfaceToken &) const = default;
};
std::vector<SurfaceToken> tokenize_line(std::string_view text);

// The gate every local analysis holds for its whole run. A plain lock, released on every way out
// of a run, so a failed run never keeps later ones out.
std::mutex &nlp_gate();

// The pipeline for one video: its lines analysed and its lemma tokens replaced (cloud rows too)
// by these, in one transaction. Answers the number of rows stored. Takes the gate.
std::size_t run_for_video(const db::Database &db, std::int64_t video_id);
// The same for a caller that already holds the gate.
std::size_t run_for_video_locked(const db::Database &db, std::int64_t video_id);
// Runs the pipeline only when the video has no lemma tokens; the count is taken again under the
// gate, so two callers for one fresh video analyse it once. A video with tokens never waits.
void ensure_lemma_tokens(const db::Database &db, std::int64_t video_id);

namespace testing {
// Forgets the cached snapshot, whatever the file.
void reset_cache();
} // namespace testing

} // namespace lumora::vocabulary::nlp
