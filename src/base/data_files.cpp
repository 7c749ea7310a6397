/*
 * Converts between a file's path and the text kept for it by comparing path components, so the
 * file itself need not exist.
 */
#include "base/data_files.hpp"

#include <algorithm>

#include "base/paths.hpp"

namespace lumora::data_files {
namespace fs = std::filesystem;

std::string stored_form(std::string_view path, const fs::path &data_dir) {
    if (path.empty())
        return std::string(path);
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec)
        return std::string(path);
    fs::path base = data_dir.lexically_normal();
    // A trailing slash leaves an empty last component, which would fail to match a folder name in
    // the path.
    if (!base.has_filename())
        base = base.parent_path(); // "…/com.lumora/"
    // Whole components are compared, so "/data/app2" does not count as lying in "/data/app".
    auto [b, p] = std::mismatch(base.begin(), base.end(), abs.begin(), abs.end());
    if (b != base.end() || p == abs.end())
        return abs.string(); // outside, or the folder itself
    fs::path rel;
    for (; p != abs.end(); ++p)
        rel /= *p;
    return rel.generic_string();
}

std::string resolved(std::string_view stored, const fs::path &data_dir) {
    // Empty text stays empty; joined, it would name the data folder itself.
    if (stored.empty() || stored.front() == '/')
        return std::string(stored);
    return (data_dir / fs::path(stored)).string();
}

std::optional<std::string> stored_form(const std::optional<std::string> &path) {
    if (!path)
        return std::nullopt;
    return stored_form(*path, paths::app_data_dir());
}

std::optional<std::string> resolved(const std::optional<std::string> &stored) {
    if (!stored)
        return std::nullopt;
    return resolved(*stored, paths::app_data_dir());
}

} // namespace lumora::data_files
