#pragma once
// How rows name the files the program keeps in its data folder: by their place inside it
// ("sentence_mines/abc.mp3"), made whole again when read, so a library restored into another home
// (a new machine, another account) finds its own files there.
//
// Pure functions over text and the data folder; safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::data_files {

// The text a row keeps for `path`: its place below `data_dir` when it lies there, "/"-joined;
// any other path as an absolute path, unchanged when it was one.
std::string stored_form(std::string_view path, const std::filesystem::path &data_dir);
// The path a row's text names: a relative text is a place below `data_dir`; an absolute one (a
// file outside the data folder) stays as it is.
std::string resolved(std::string_view stored, const std::filesystem::path &data_dir);

// The same against the data folder of this run (paths::app_data_dir); none stays none.
std::optional<std::string> stored_form(const std::optional<std::string> &path);
std::optional<std::string> resolved(const std::optional<std::string> &stored);

} // namespace lumora::data_files
