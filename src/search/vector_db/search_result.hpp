#pragma once
// One row found in the library memory's table, with its distance to the query vector (0 for a
// row from a query that reports none).
#include <cstdint>
#include <string>

namespace lumora::vector_db {

struct SearchResult {
    std::string id;
    std::string source_type;
    std::int64_t source_id = 0;
    std::int64_t video_id = 0;
    std::string video_title;
    double start_time = 0;
    double end_time = 0;
    std::string text;
    float distance = 0;
};

} // namespace lumora::vector_db
