#pragma once
// The library memory: every video's lines (as overlapping three-cue chunks) and its study note,
// embedded into the "media_search" table of the memory vector store and found by meaning.
// Indexing compares the chunk ids the current cues would give with the bookkeeping rows of
// `subtitle_memory`, so an unchanged video costs no embedding; a process-wide lease keeps two
// indexings of one video apart. Searches translate Korean queries first (the embedding model
// reads English best) and run the hybrid vector and full-text search.
//
// Thread-safety: any number of searches and indexings of different videos may run at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/complete.hpp"
#include "search/media_search.hpp"
#include "search/vector_db/vector_db.hpp"

namespace lumora {
class App;
}
namespace lumora::db {
class Database;
}

namespace lumora::memory {

// The three kinds of memory rows; nothing else reaches a filter.
inline constexpr const char *kSubtitleMemory = "subtitle_memory";
inline constexpr const char *kSubtitleNote = "subtitle_note";
inline constexpr const char *kStudyNote = "study_note";
inline constexpr const char *kProgressEvent = "memory:progress";
// The phase of a run the exit cut off, sent when it stops and again at the next start.
inline constexpr const char *kInterruptedPhase = "interrupted";
// The error of a run the exit cut off.
inline constexpr std::string_view kCutOffByExit = "cut off by the program's exit";
// The kind of the runs' notes (db::unfinished).
inline constexpr std::string_view kIndexingWork = "indexing";
// Sent when indexing finds no embedding model: {"videoId", "message"}.
inline constexpr const char *kModelMissingEvent = "memory:model-missing";
inline constexpr std::size_t kChunkWindow = 3;
inline constexpr std::size_t kChunkStride = 2;
inline constexpr std::size_t kNotePieceChars = 800;
inline constexpr std::size_t kDefaultTopK = 5;
// A silent provider must not hold a search (or a coach turn) for good.
inline constexpr std::chrono::seconds kTranslateTimeout{30};
inline constexpr const char *kTranslatePrompt =
    "You translate Korean search queries to English. Output ONLY the English translation as a "
    "plain search phrase \u2014 no quotes, no explanation, no notes.";

// The shared state: where the memory vector store lives, and what embeds (the program's local
// model; tests put a deterministic one in its place).
struct MemoryState {
    std::string db_path;
    vector_db::Embedder *embedder = &vector_db::local_embedder();
    std::chrono::seconds translate_timeout = kTranslateTimeout;
};

struct MemoryHit {
    std::string id;
    std::string source_type; // "subtitle_memory", "subtitle_note" or "study_note"
    std::int64_t video_id = 0;
    std::string video_title;
    double start_time = 0; // seconds
    double end_time = 0;
    std::string text;
    float score = 0; // distance from the query vector; lower is closer
};
void to_json(nlohmann::ordered_json &j, const MemoryHit &h);

struct IndexResult {
    std::uint64_t indexed = 0; // records written: subtitle chunks and study-note pieces
    std::uint64_t skipped = 0; // the video's cues when its subtitle memory was current
    std::uint64_t errors = 0;  // chunks and pieces that failed to embed or to be written
    // Why nothing could be indexed (the embedding model is missing); sent as "error" when set.
    std::optional<std::string> error{};
    bool operator==(const IndexResult &) const = default;
};
void to_json(nlohmann::ordered_json &j, const IndexResult &r);

// The payload of "memory:progress".
struct MemoryProgress {
    std::int64_t video_id = 0;
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    std::string phase; // "indexing", "done" or "interrupted"
};
void to_json(nlohmann::ordered_json &j, const MemoryProgress &p);

// Holds one video id in the process-wide in-flight set; released when destroyed.
class IndexLease {
  public:
    // None when the video is already held.
    static std::optional<IndexLease> acquire(std::int64_t video_id);
    ~IndexLease();
    IndexLease(IndexLease &&other) noexcept;
    IndexLease &operator=(IndexLease &&) = delete;
    IndexLease(const IndexLease &) = delete;
    IndexLease &operator=(const IndexLease &) = delete;

  private:
    explicit IndexLease(std::int64_t video_id) : video_id_(video_id) {}
    std::optional<std::int64_t> video_id_;
};

// ---- filters ------------------------------------------------------------------------------
// Every memory row of a video; its subtitle chunks; its study-note pieces.
media_search::Filter delete_video_filter(std::int64_t video_id);
media_search::Filter subtitle_memory_filter(std::int64_t video_id);
media_search::Filter study_note_filter(std::int64_t video_id);
// How logs show a filter: "source_type = 'a'", "source_type IN ('a', 'b')", "video_id = 5",
// joined by " AND ".
std::string filter_text(const media_search::Filter &filter);
// The requested values (trimmed) that are known source types, in order; none when none is.
std::optional<std::vector<std::string>>
accepted_source_types(const std::optional<std::vector<std::string>> &requested);
std::optional<std::string>
build_source_type_filter(const std::optional<std::vector<std::string>> &requested);
std::optional<std::string> scope_filter(const std::optional<std::string> &filter,
                                        std::optional<std::int64_t> video_id);

// ---- indexing -----------------------------------------------------------------------------
// Study-note pieces of at most kNotePieceChars characters, markup removed; a note with nothing
// left gives none.
struct StudyNoteSource {
    std::int64_t video_id = 0;
    std::string title;
    std::string study_note;
};
std::vector<media_search::NoteRow>
build_study_note_records(const std::vector<StudyNoteSource> &notes);

// Deletes and rewrites the video's study-note rows: (written, failed); never fails.
std::pair<std::size_t, std::size_t>
reindex_video_note(const db::Database &db, const MemoryState &state, std::int64_t video_id);
// Indexes one video, emitting "memory:progress". Without an embedding model nothing is touched
// (the rows of an earlier model stay): the result counts the video's chunks as errors and says
// why, and kModelMissingEvent tells the interface. Throws Error with the failing step's text.
// `rebuild` embeds the subtitles again even when the video is current (the re-index command).
// The video's old rows stay until its new ones are written: a run cut off, or one whose batches
// fail (a model that cannot load, named in the result's error), leaves them as they were.
IndexResult index_video_inner(App &app, const db::Database &db, const MemoryState &state,
                              std::int64_t video_id, bool rebuild = false);
// Removes the video's bookkeeping rows, then every memory row of it.
// At start-up: every indexing run the last exit (or a kill) cut off is written to the log and
// sent as "memory:progress" with the phase "interrupted". Never throws.
void say_cut_off_runs(App &app, const db::Database &db);

void delete_video_memory(const db::Database &db, const MemoryState &state, std::int64_t video_id);

// ---- search -------------------------------------------------------------------------------
bool contains_hangul(std::string_view text);
// The English translation of a query with Hangul by the active provider, else the query as it
// is; never fails.
std::string translate_query_if_korean(const std::string &query,
                                      std::chrono::seconds timeout = kTranslateTimeout,
                                      const llm_provider::CallStop &stop = {});
// The hybrid search of the memory: at most `top_k` hits, best first. Nothing indexed yet gives
// none. Throws Error when the embedding or the store fails, and the embedder's missing_model
// text when there is no embedding model. `stop` ends the translation under way, which then
// leaves the query as it is.
std::vector<MemoryHit> search(const MemoryState &state, const std::string &query,
                              const std::optional<std::vector<std::string>> &source_types,
                              std::optional<std::int64_t> video_id, std::size_t top_k,
                              const llm_provider::CallStop &stop = {});

// The coach's library search: at most `limit` hits of `source_types` for `query`, best first.
// Without a memory (null) there are none. Throws lumora::Error when the search fails.
std::vector<MemoryHit> search_library(MemoryState *memory, const std::string &query,
                                      const std::vector<std::string> &source_types,
                                      std::size_t limit);
// Why search by meaning cannot answer (no embedding model); none when it can, or without memory.
std::optional<std::string> semantic_search_unavailable(const MemoryState *memory);
// The keyword search of the library's lines, line notes and study notes as memory hits of
// `source_types`, for when search by meaning cannot answer: the whole query first, else each of
// its words of three characters or more; at most `limit` hits, each once. Score 0.
std::vector<MemoryHit> keyword_library_search(const db::Database &db, const std::string &query,
                                              const std::vector<std::string> &source_types,
                                              std::size_t limit);

} // namespace lumora::memory
