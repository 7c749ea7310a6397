/*
 * Opens links and local files with the desktop's handler, and saves text to a path chosen in a
 * dialog. A target is judged by its spelling first, and a local path must also be on record in
 * PickedFiles before it reaches the opener. The save command adds its own file to that record once
 * the write has succeeded. Plain Errors from the opener and the file writer are turned into I/O
 * CommandErrors here.
 */
#include "commands/shell/links.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "commands/error.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "commands/table.hpp"
#include "platform/opener.hpp"

namespace lumora::commands::links {
namespace fs = std::filesystem;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Works on code points, not bytes: "À" is stored as C3 80, and a byte test would take its 0x80 for
// a control character although the code point is 0xC0.
bool has_control(std::string_view text) {
    for (std::uint32_t cp : utf8::code_points(text))
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
            return true;
    return false;
}

// Needs a non-empty text, since front() and back() are undefined on an empty one.
bool has_outer_white_space(std::string_view text) {
    if (is_space(text.front()) || is_space(text.back()))
        return true;
    return utf8::trim(text).size() != text.size();
}

} // namespace

std::optional<OpenTarget> classify_open_target(std::string_view text) {
    // The order matters: emptiness is ruled out before front() is called, and the encoding is
    // checked before the text is decoded.
    if (text.empty() || !utf8::is_valid(text) || has_outer_white_space(text) || has_control(text))
        return std::nullopt;
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (lower.size() > 8 && lower.starts_with("https://"))
        return OpenTarget::Web;
    if (lower.size() > 7 && lower.starts_with("mailto:"))
        return OpenTarget::Mail;
    if (text.front() == '/')
        return OpenTarget::LocalFile;
    return std::nullopt;
}

void open_target_with_os(const std::string &target) { platform::open_with_desktop(target); }

void open_url(picked_files::PickedFiles &picked, const std::string &url) {
    auto kind = classify_open_target(url);
    if (!kind)
        throw CommandError::message(fmt::format("{} is not a kind of link this app opens.", url));
    if (*kind == OpenTarget::LocalFile && !picked.is_picked(url))
        throw CommandError::message(
            fmt::format("{} was not chosen through a file dialog, so it will not be opened.", url));
    try {
        open_target_with_os(url);
    } catch (const Error &e) {
        throw CommandError::io(e.message());
    }
}

void write_file_replacing(const std::string &path, std::string_view content) {
    try {
        atomic_file::write_file(path, content,
                                {.prefix = ".save-", .mode = 0644, .exact_mode = true});
    } catch (const atomic_file::Failure &e) {
        throw Error(e.code().message());
    }
}

nlohmann::json save_text_dialog(App &app, picked_files::PickedFiles &picked,
                                const std::string &default_name, const std::string &content,
                                const std::vector<DialogFilter> &filters) {
    SaveDialogOptions options;
    options.filters = filters;
    // Only a name is suggested: the dialog decides the folder with the learner.
    std::string name = fs::path(default_name).filename().string();
    // A default such as "notes/" has no file name part, and then the dialog gets no suggestion.
    if (!name.empty())
        options.default_path = name;
    auto chosen = app.dialogs().save(options);
    if (!chosen)
        return nullptr;
    if (chosen->empty() || chosen->front() != '/')
        throw CommandError::framework(fmt::format("not a local file path: {}", *chosen));
    try {
        write_file_replacing(*chosen, content);
    } catch (const Error &e) {
        throw CommandError::io(e.message());
    }
    // Reached only after a successful write, so a failed save records nothing.
    picked.remember(*chosen);
    picked.remember_save_target(*chosen);
    // A path may hold bytes that are not UTF-8, which the JSON library refuses to serialise.
    return utf8::lossy(*chosen);
}

} // namespace lumora::commands::links

namespace lumora::commands {

lumora::DialogFilter Decode<lumora::DialogFilter>::from(const nlohmann::json &v) {
    if (!v.is_object())
        mismatch(v, "struct DialogFilter");
    return {record_field<std::string>(v, "name"),
            record_field<std::vector<std::string>>(v, "extensions")};
}

} // namespace lumora::commands

namespace lumora::commands {

std::vector<CommandSpec> links_commands() {
    return {
        {"open_url", Async, FailureType::CommandError,
         handler(&links::open_url, {"picked", "url"})},
        {"save_text_dialog", Async, FailureType::CommandError,
         handler(&links::save_text_dialog, {"app", "picked", "defaultName", "content", "filters"})},
    };
}

} // namespace lumora::commands
