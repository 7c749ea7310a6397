#pragma once
// Subtitle files the learner picks in a dialog (read only once picked), and the stash of
// translations the interface could not use.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "commands/shell/links.hpp"
#include "commands/state.hpp"
#include "shell/picked_files.hpp"

namespace lumora::commands::subtitle_files {

// The chosen path, or null when the learner cancelled; the path is remembered as picked.
nlohmann::json pick_text_file(App &app, picked_files::PickedFiles &picked,
                              const std::vector<links::DialogFilter> &filters);

// The decoded text of a picked file of at most 16 MiB.
std::string read_subtitle_file(picked_files::PickedFiles &picked, const std::string &path);

// Writes `content` to "translations/{stem}.{lang}.{ms}.json" in the application-data folder and
// answers the file's path.
std::string stash_failed_translation(AppState &state, std::int64_t video_id,
                                     const std::string &lang, const std::string &content);

} // namespace lumora::commands::subtitle_files
