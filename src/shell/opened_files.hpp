#pragma once
// Media files handed to the program from outside (command line, the desktop's open-with), queued
// until the interface drains them. The event carries nothing, so a file that arrives before the
// interface listens waits in the queue.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {
class App;
}

namespace lumora::opened_files {

inline constexpr const char *kOpenedFilesEvent = "opened-files";

class OpenedFilesState {
  public:
    void append(const std::vector<std::string> &paths);
    // The whole queue, which is left empty.
    std::vector<std::string> take();

  private:
    std::mutex mu_;
    std::vector<std::string> queue_;
};

// Whether the extension (after the last ".", ASCII letters lower-cased) is one of the eleven.
bool has_media_ext(std::string_view path);

// "file" URLs turned into local paths (non-UTF-8 bytes replaced), media files only, in order.
std::vector<std::string> paths_from_open_urls(const std::vector<std::string> &urls);

// Arguments after the program path: options (a leading "-") dropped, media files kept in order.
std::vector<std::string> media_paths_from_args(const std::vector<std::string> &args);

// Appends the paths and emits "opened-files" (payload null); an empty list does nothing.
void enqueue(App &app, OpenedFilesState &state, const std::vector<std::string> &paths);

} // namespace lumora::opened_files
