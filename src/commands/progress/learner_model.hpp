#pragma once
// The learner-model commands: the coach's weak points, the four learner axes, and the two
// meaning-searchable memories (mistakes, grouped into clusters of similar ones, and saved
// expressions, recommended by closeness to query texts), each in a vector store of its own under
// the application-data folder and scoped to a speaker id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "base/json_decode.hpp"
#include "commands/state.hpp"
#include "progress/learner_axes.hpp"
#include "progress/weak_points.hpp"

namespace lumora::vector_db {
class Embedder;
}

namespace lumora::commands {

namespace learner {

// The folders of the two stores under the application-data folder.
inline constexpr const char *kMistakesStoreFolder = "learner_lancedb";
inline constexpr const char *kSavedStoreFolder = "saved_lancedb";

// The embedder the memory commands use: the program's local one, unless a state of this type is
// registered with the application.
struct MemoryEmbedder {
    vector_db::Embedder &embedder;
};

// One noticed mistake: {"text", "category", "video_id"} or the array of the three.
struct MistakeInput {
    std::string text;
    std::string category;
    std::int64_t video_id = 0;
};

struct MistakeCluster {
    std::string category;
    std::uint32_t size = 0;
    std::string representative;
    std::vector<std::string> examples;
};

struct SavedRec {
    std::string text;
    float score = 0;
};

// The counts of one recorded session: category -> count, integers only.
struct WeakPointCounts {
    std::vector<std::pair<std::string, std::int64_t>> items;
};

void to_json(nlohmann::ordered_json &j, const MistakeCluster &v);
void to_json(nlohmann::ordered_json &j, const SavedRec &v);

// The stores' paths; "app data dir: {}" when the folder cannot be found.
std::filesystem::path learner_lance_path();
std::filesystem::path saved_lance_path();

// The memories' operations on a given store with a given embedder. Writes to one store are
// serialised, so two overlapping saves of one text store it once.
void record_mistakes(vector_db::Embedder &embedder, const std::filesystem::path &store,
                     const std::string &speaker_id, const std::vector<MistakeInput> &items);
std::vector<MistakeCluster> mistake_clusters(const std::filesystem::path &store,
                                             const std::string &speaker_id,
                                             std::optional<std::uint32_t> min_size,
                                             std::optional<std::uint32_t> limit);
void add_saved_expression(vector_db::Embedder &embedder, const std::filesystem::path &store,
                          const std::string &speaker_id, const std::string &text);
std::vector<SavedRec> recommend_saved(vector_db::Embedder &embedder,
                                      const std::filesystem::path &store,
                                      const std::string &speaker_id,
                                      const std::vector<std::string> &queries,
                                      std::optional<std::uint32_t> limit);

// ---- commands ----------------------------------------------------------------------------

void agent_weakpoints_record(AppState &state, const std::string &speaker_id,
                             std::optional<std::int64_t> video_id, std::int64_t session_ms,
                             const WeakPointCounts &counts);
std::vector<db::agent::AgentWeakPattern> agent_weakpoints_summary(AppState &state,
                                                                  const std::string &speaker_id);
std::vector<db::agent::AgentWeakPattern> agent_weakpoints_global(AppState &state);

learner_axes::LearnerAxes learner_axes_summary(AppState &state);

void agent_mistakes_record(App &app, const std::string &speaker_id,
                           const std::vector<MistakeInput> &items);
std::vector<MistakeCluster> agent_mistakes_clusters(const std::string &speaker_id,
                                                    std::optional<std::uint32_t> min_size,
                                                    std::optional<std::uint32_t> limit);
void saved_expression_add(App &app, const std::string &speaker_id, const std::string &text);
std::vector<SavedRec> saved_expression_recommend(App &app, const std::string &speaker_id,
                                                 const std::vector<std::string> &queries,
                                                 std::optional<std::uint32_t> limit);

} // namespace learner

template <> struct Decode<learner::MistakeInput> {
    static constexpr bool optional = false;
    static learner::MistakeInput from(const nlohmann::json &v);
};
template <> struct Decode<learner::WeakPointCounts> {
    static constexpr bool optional = false;
    static learner::WeakPointCounts from(const nlohmann::json &v);
};

struct CommandSpec;
// The weak-point, learner-axes and memory commands.
std::vector<CommandSpec> learner_model_commands();

} // namespace lumora::commands
