#pragma once
// The scrub-bar sprite sheet of one library item: "scrub.jpg" (up to 200 thumbnails of 160 x 90
// in a grid at most 10 wide) and its index "scrub.json", stamped with the media file's size and
// modification time so a changed file is rebuilt. Failures are lumora::Error with the message
// the interface receives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::sprite_file {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kCellW = 160;
inline constexpr std::uint32_t kCellH = 90;
inline constexpr std::uint32_t kMaxFrames = 200;
inline constexpr std::uint32_t kMaxCols = 10;

struct SpriteIndex {
    std::uint32_t version = kVersion;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    std::uint32_t cell_w = kCellW;
    std::uint32_t cell_h = kCellH;
    std::vector<double> times;
    std::uint64_t source_size = 0;
    std::uint64_t source_mtime_ms = 0;
};
// The interface's form: keys "version", "cols", "rows", "cellW", "cellH", "times",
// "sourceSize", "sourceMtimeMs" in that order.
nlohmann::ordered_json to_json(const SpriteIndex &index);
// Every key required, unknown keys ignored; throws std::runtime_error naming what is wrong.
SpriteIndex index_from_json(const nlohmann::json &j);

struct BuildPrep {
    SpriteIndex index;
    std::filesystem::path temp_sheet;
    double interval_secs = 0;
    std::uint32_t frame_count = 0;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};

std::filesystem::path sprite_path(const std::filesystem::path &folder);
std::filesystem::path index_path(const std::filesystem::path &folder);

SpriteIndex read_index(const std::filesystem::path &folder);
void write_index(const SpriteIndex &index, const std::filesystem::path &folder);

// (size in bytes, modification time in ms since the epoch; 0 when unknown or before it).
std::pair<std::uint64_t, std::uint64_t> source_stamp(const std::string &media_path);
bool cache_is_current(const std::filesystem::path &folder, const std::string &media_path);

BuildPrep prepare_build(const std::string &media_path, const std::filesystem::path &folder,
                        double duration_secs);
std::vector<std::string> sprite_args(const std::string &media_path, const BuildPrep &prep,
                                     const std::string &temp_sheet);
std::optional<std::uint32_t> measured_frame_count(const std::string &converter_stderr);

// Puts a finished run's sheet in place and writes its index; answers the committed index
// (times cut to the frames the converter reported).
SpriteIndex commit(const BuildPrep &prep, const std::filesystem::path &folder,
                   const std::filesystem::path &temp_sheet, const std::string &converter_stderr,
                   bool converter_succeeded);

} // namespace lumora::sprite_file
