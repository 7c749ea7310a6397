#pragma once
// Reaching outside the web view: opening links and chosen files with the desktop's default
// handler, and saving a text where the learner says in a save dialog.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "base/json_decode.hpp"
#include "commands/registry.hpp"
#include "shell/picked_files.hpp"

namespace lumora::commands::links {

using DialogFilter = lumora::DialogFilter;

enum class OpenTarget { Web, Mail, LocalFile };

// https and mailto links, and absolute paths; none for anything else (other schemes, relative
// paths, blank or control characters, whitespace around it).
std::optional<OpenTarget> classify_open_target(std::string_view text);

// The desktop's opener with the target as its only argument; not waited for.
void open_target_with_os(const std::string &target);

void open_url(picked_files::PickedFiles &picked, const std::string &url);

// The saved file's path, or null when the learner cancelled.
nlohmann::json save_text_dialog(App &app, picked_files::PickedFiles &picked,
                                const std::string &default_name, const std::string &content,
                                const std::vector<DialogFilter> &filters);

// Writes `content` to a temporary name beside `path` and renames it over `path`. Throws
// lumora::Error with the system's text.
void write_file_replacing(const std::string &path, std::string_view content);

} // namespace lumora::commands::links

namespace lumora::commands {

template <> struct Decode<lumora::DialogFilter> {
    static constexpr bool optional = false;
    static lumora::DialogFilter from(const nlohmann::json &v);
};

} // namespace lumora::commands

namespace lumora::commands {

// Opening links and saving a text through the dialog, as command-table entries.
std::vector<CommandSpec> links_commands();

} // namespace lumora::commands
