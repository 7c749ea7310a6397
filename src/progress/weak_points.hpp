#pragma once
// The coach's record of weak points: per speaker and practice session, how often each category
// occurred, and the summaries that show which categories keep coming back.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::db {
namespace agent {

// One category of a summary: in how many distinct sessions it occurred and its summed count.
struct AgentWeakPattern {
    std::string category;
    std::int64_t sessions = 0;
    std::int64_t total = 0;
    bool operator==(const AgentWeakPattern &) const = default;
};

// {"category", "sessions", "total"}.
void to_json(nlohmann::ordered_json &j, const AgentWeakPattern &v);

} // namespace agent

// Inserts one row per item whose count is at least 1, all with the same creation instant. No
// enclosing transaction: rows inserted before a failing one stay.
void agent_record_weak_points(const Database &db, const std::string &speaker_id,
                              std::optional<std::int64_t> video_id, std::int64_t session_ms,
                              const std::vector<std::pair<std::string, std::int64_t>> &items);
// Categories (compared exactly) by summed count, largest first.
std::vector<agent::AgentWeakPattern> agent_weak_patterns(const Database &db,
                                                         const std::string &speaker_id);
std::vector<agent::AgentWeakPattern> agent_weak_patterns_global(const Database &db);

} // namespace lumora::db
