#pragma once
// A video's word list as it reaches the interface. JSON form: db/record_json.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/record_json.hpp"

namespace lumora::db::models {

// "pos" and "kind" are left out of the object when absent (the only keys that ever are).
struct VocabEntry {
    std::string text;
    std::int64_t count = 0;
    std::int64_t first_start_time = 0;
    float avg_confidence = 0;
    std::vector<std::int64_t> occurrences;
    std::optional<std::string> pos;
    bool is_phrase = false;
    std::optional<std::string> kind;
};

// The order of a video's word list: by count, largest first; equal counts keep their order.
void sort_by_count(std::vector<VocabEntry> &entries);

LUMORA_DB_MODEL_JSON(VocabEntry)

} // namespace lumora::db::models
