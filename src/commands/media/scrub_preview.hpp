#pragma once
// The scrub-bar sprite sheet command: answers the item's "scrub.jpg" and its index, building
// them with the converter when missing or stale. One build per item at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/state.hpp"

namespace lumora::commands::scrub_preview {

// The item's cache folder, created with its parents.
std::filesystem::path cache_dir(std::int64_t video_id);

// The item's exclusive gate; held until dropped.
struct Gate {
    std::shared_ptr<std::mutex> entry;
    std::unique_lock<std::mutex> lock;
};
Gate gate_for(AppState &state, std::int64_t video_id);

// {"spritePath", "index"}.
nlohmann::ordered_json ensure_scrub_sprite(AppState &state, std::int64_t video_id,
                                           const std::string &video_path);

} // namespace lumora::commands::scrub_preview
