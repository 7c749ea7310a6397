/*
 * Serves two kinds of search: the memory index, which is built, rebuilt, deleted and queried per
 * video, and a plain text search over the database. Indexing and rebuilding first take a lease on
 * the video, so the two cannot run on the same video at once. Memory queries go through the shared
 * memory state, and the global search works on a locked database connection.
 */
#include "commands/search.hpp"

#include <atomic>
#include <memory>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"

namespace lumora::commands {

namespace memory_cmds {

namespace {

auto log() { return logging::logger("lumora_lib::memory"); }

} // namespace

memory::IndexResult memory_index_video(App &app, AppState &state, memory::MemoryState &memory,
                                       std::int64_t video_id) {
    // Kept in a local so that the video stays leased until indexing returns or throws.
    auto lease = memory::IndexLease::acquire(video_id);
    if (!lease) {
        log()->debug("memory: index of video {} already in flight, skipping duplicate", video_id);
        // A duplicate is not a failure: the caller gets a default result, which does not mean that
        // the video has been indexed.
        return {};
    }
    return memory::index_video_inner(app, state.db, memory, video_id);
}

memory::IndexResult memory_reindex_video(App &app, AppState &state, memory::MemoryState &memory,
                                         std::int64_t video_id) {
    // The same lease as for plain indexing, so a rebuild asked for while the video is being
    // indexed is skipped, not queued. The caller has to ask again.
    auto lease = memory::IndexLease::acquire(video_id);
    if (!lease) {
        log()->debug("memory: reindex of video {} already in flight, skipping duplicate", video_id);
        return {};
    }
    // Rebuilt in place: the old rows go only in the transaction that writes the new ones, so a
    // run cut off or a model that cannot load leaves the video's memory as it was.
    return memory::index_video_inner(app, state.db, memory, video_id, /*rebuild=*/true);
}

void memory_delete_video(AppState &state, memory::MemoryState &memory, std::int64_t video_id) {
    memory::delete_video_memory(state.db, memory, video_id);
}

std::vector<memory::MemoryHit> memory_search(App &app, memory::MemoryState &memory,
                                             std::string query, std::optional<std::uint64_t> top_k,
                                             std::optional<std::vector<std::string>> source_types,
                                             std::optional<std::int64_t> video_id) {
    // Must stay a named local: it registers the search as running work until the function returns,
    // and its flag is handed to the search below.
    const auto work = app.work().enter_flagged("memory search");
    return memory::search(memory, query, source_types, video_id,
                          static_cast<std::size_t>(top_k.value_or(memory::kDefaultTopK)),
                          {work.flag, {}});
}

memory::MemoryStats memory_stats(AppState &state) { return memory::memory_stats(state.db); }

std::vector<std::int64_t> memory_get_indexed_video_ids(AppState &state) {
    return memory::memory_get_indexed_video_ids(state.db);
}

std::vector<memory::VideoMemoryHealth> memory_health(AppState &state, memory::MemoryState &memory) {
    // A memory that nothing can be added to or found in is not healthy, whatever its rows say.
    if (auto missing = memory::semantic_search_unavailable(&memory))
        throw Error(*missing);
    return memory::memory_health(state.db, memory.db_path);
}

std::vector<memory::UnindexedVideo> memory_unindexed_videos(AppState &state) {
    return memory::memory_unindexed_videos(state.db);
}

// Trims the query, then searches over one locked connection, with the default limit when none is
// given.
std::vector<search::SearchHit> search_global(AppState &state, std::string query,
                                             std::optional<std::uint64_t> limit) {
    // The length below is counted in bytes after trimming: " a " comes down to 1 and returns an
    // empty list, while "é" takes 2 in UTF-8 and is searched.
    const std::string trimmed(utf8::trim(query));
    // One byte (a single Latin letter) would match nearly every line; the database is not asked.
    if (trimmed.size() < 2)
        return {};
    // The local keeps the connection locked until the search has returned, since the search works
    // on it directly.
    auto conn = state.db.locked_conn();
    return search::search_conn(*conn, trimmed,
                               static_cast<std::size_t>(limit.value_or(search::kDefaultLimit)));
}

} // namespace memory_cmds

std::vector<CommandSpec> memory_commands() {
    using namespace memory_cmds;
    constexpr auto Text = FailureType::Text;
    // The "state" and "memory" keys are not read from the arguments. They only name a missing
    // state in the error, as in "shared state memory of command memory_health is not managed". The
    // one synchronous entry, memory_unindexed_videos, runs its query on the delivering thread.
    return {
        {"memory_index_video", Async, Text,
         handler(&memory_index_video, {"app", "state", "memory", "videoId"})},
        {"memory_reindex_video", Async, Text,
         handler(&memory_reindex_video, {"app", "state", "memory", "videoId"})},
        {"memory_delete_video", Async, Text,
         handler(&memory_delete_video, {"state", "memory", "videoId"})},
        {"memory_search", Async, Text,
         handler(&memory_search, {"app", "memory", "query", "topK", "sourceTypes", "videoId"})},
        {"memory_stats", Async, Text, handler(&memory_stats, {"state"})},
        {"memory_get_indexed_video_ids", Async, Text,
         handler(&memory_get_indexed_video_ids, {"state"})},
        {"memory_health", Async, Text, handler(&memory_health, {"state", "memory"})},
        {"memory_unindexed_videos", Sync, Text, handler(&memory_unindexed_videos, {"state"})},
        {"search_global", Async, Text, handler(&search_global, {"state", "query", "limit"})},
    };
}

} // namespace lumora::commands
