#pragma once
// The subtitle generation commands. The pipelines are in speech/generation/; these bodies give
// them the database and answer their failures as CommandErrors.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/model_catalog/catalog.hpp"
#include "subtitles/records.hpp"

namespace lumora {
class App;
namespace commands {
class AppState;
struct CommandSpec;
} // namespace commands
} // namespace lumora

namespace lumora::commands::generation {

std::vector<db::models::Subtitle> generate_subtitles(App &app, AppState &state,
                                                     std::int64_t video_id,
                                                     const std::string &video_path,
                                                     std::optional<std::string> language);
std::vector<db::models::Subtitle>
generate_subtitles_cloud(App &app, AppState &state, std::int64_t video_id, std::string video_path,
                         std::string access_token, std::optional<std::string> whisper_model);
std::vector<db::models::Subtitle>
generate_subtitles_diarized(App &app, AppState &state, std::int64_t video_id,
                            std::string video_path, std::string access_token,
                            std::optional<std::string> whisper_model,
                            std::optional<std::uint32_t> num_speakers);
std::vector<db::models::Subtitle> regenerate_subtitles(AppState &state, std::int64_t video_id);
void set_active_whisper_model(std::string id);
void download_whisper_model(App &app, std::string model_id);
// Its body, with the address and the digest given.
void download_whisper_file(App &app, const std::string &model_id, const std::string &url,
                           const std::optional<model_catalog::Digest> &digest);
// Cancels every generation running now.
void cancel_generation(AppState &state);

} // namespace lumora::commands::generation

namespace lumora::commands {
// The subtitle generation and speech engine commands, in the program's order.
std::vector<CommandSpec> generation_commands();
} // namespace lumora::commands
