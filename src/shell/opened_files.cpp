/*
 * Filters files named by URLs or arguments down to media files and holds them until they are
 * fetched. The two path functions judge by extension only and do not check that a file exists.
 * `enqueue` stores their result and then signals, and `take` hands the queue over. A mutex guards
 * the queue, so adding and taking may happen on different threads.
 */
#include "shell/opened_files.hpp"

#include <array>

#include <gio/gio.h>

#include "base/app.hpp"
#include "base/utf8.hpp"

namespace lumora::opened_files {

namespace {
constexpr std::array<std::string_view, 11> kMediaExtensions = {
    "mp4", "m4v", "mov", "mkv", "mp3", "m4a", "wav", "ogg", "aac", "webm", "flac"};
}

void OpenedFilesState::append(const std::vector<std::string> &paths) {
    std::lock_guard lock(mu_);
    queue_.insert(queue_.end(), paths.begin(), paths.end());
}

// Swapping under the lock hands each entry out once: a path appended meanwhile lands either in
// this result or in the next.
std::vector<std::string> OpenedFilesState::take() {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    out.swap(queue_);
    return out;
}

bool has_media_ext(std::string_view path) {
    auto slash = path.rfind('/');
    // Only the last component is searched, so "/a.mp4/notes" has no extension, while a file named
    // just ".mp4" counts as media.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    std::string ext(name.substr(dot + 1));
    if (!utf8::is_valid(ext))
        return false;
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (auto known : kMediaExtensions)
        if (ext == known)
            return true;
    return false;
}

std::vector<std::string> paths_from_open_urls(const std::vector<std::string> &urls) {
    std::vector<std::string> out;
    for (const auto &url : urls) {
        char *scheme = g_uri_parse_scheme(url.c_str());
        // Schemes are case-insensitive: "FILE:" is the same scheme.
        bool is_file = scheme && g_ascii_strcasecmp(scheme, "file") == 0;
        g_free(scheme);
        if (!is_file)
            continue;
        // A file on another host is not a local file; malformed escapes are refused here too.
        char *host = nullptr;
        char *local = g_filename_from_uri(url.c_str(), &host, nullptr);
        bool remote = host && *host && std::string_view(host) != "localhost";
        g_free(host);
        if (!local || remote) {
            g_free(local);
            continue;
        }
        std::string path = utf8::lossy(local);
        g_free(local);
        if (has_media_ext(path))
            out.push_back(std::move(path));
    }
    return out;
}

std::vector<std::string> media_paths_from_args(const std::vector<std::string> &args) {
    std::vector<std::string> out;
    for (const auto &a : args) {
        // A file whose name begins with "-" is still accepted when written with its folder, as in
        // "./-a.mp3".
        if (!a.empty() && a[0] == '-')
            continue;
        if (has_media_ext(a))
            out.push_back(a);
    }
    return out;
}

void enqueue(App &app, OpenedFilesState &state, const std::vector<std::string> &paths) {
    if (paths.empty())
        return;
    // Stored before the event goes out, so a listener that drains at once finds the paths.
    state.append(paths);
    try {
        app.events().emit(kOpenedFilesEvent, nullptr);
    } catch (const std::exception &) {
        // The queue keeps the files; the interface drains it when it next asks.
    }
}

} // namespace lumora::opened_files
