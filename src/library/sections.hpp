#pragma once
// Sections: named chapter marks of a library item, one per start time.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::db {
namespace sections {

struct VideoSection {
    std::int64_t id = 0;
    std::int64_t video_id = 0;
    std::int64_t start_ms = 0;
    std::string title;
};

struct SectionInput {
    std::int64_t start_ms = 0;
    std::string title;
};

void to_json(nlohmann::ordered_json &j, const VideoSection &v);
void to_json(nlohmann::json &j, const VideoSection &v);

inline constexpr const char *kSharedStart = "two sections may not share a start time";

} // namespace sections

// By start time; empty for an id without sections.
std::vector<sections::VideoSection> list_video_sections(const Database &db, std::int64_t video_id);
// Validates every item (start not negative, title not blank once trimmed, starts distinct), then
// replaces the video's sections in one transaction and answers the stored list.
std::vector<sections::VideoSection>
replace_video_sections(const Database &db, std::int64_t video_id,
                       const std::vector<sections::SectionInput> &items);

} // namespace lumora::db
