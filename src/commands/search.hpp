#pragma once
// The library memory's commands (index, re-index and delete a video's memory, search it by
// meaning) and the library's keyword search box.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "search/memory/health.hpp"
#include "search/memory/memory.hpp"
#include "search/search.hpp"

namespace lumora {
class App;
}

namespace lumora::commands {
class AppState;
struct CommandSpec;
std::vector<CommandSpec> memory_commands();

namespace memory_cmds {
memory::IndexResult memory_index_video(App &app, AppState &state, memory::MemoryState &memory,
                                       std::int64_t video_id);
memory::IndexResult memory_reindex_video(App &app, AppState &state, memory::MemoryState &memory,
                                         std::int64_t video_id);
void memory_delete_video(AppState &state, memory::MemoryState &memory, std::int64_t video_id);
// The exit ends a Korean query's translation under way.
std::vector<memory::MemoryHit> memory_search(App &app, memory::MemoryState &memory,
                                             std::string query, std::optional<std::uint64_t> top_k,
                                             std::optional<std::vector<std::string>> source_types,
                                             std::optional<std::int64_t> video_id);
memory::MemoryStats memory_stats(AppState &state);
std::vector<std::int64_t> memory_get_indexed_video_ids(AppState &state);
std::vector<memory::VideoMemoryHealth> memory_health(AppState &state, memory::MemoryState &memory);
std::vector<memory::UnindexedVideo> memory_unindexed_videos(AppState &state);
std::vector<search::SearchHit> search_global(AppState &state, std::string query,
                                             std::optional<std::uint64_t> limit);
} // namespace memory_cmds

} // namespace lumora::commands
