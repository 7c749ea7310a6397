#pragma once
// A small HTTP server inside the process for <video> and <audio>: the web view's media player only
// loads http(s), blob, data and file addresses, never a custom scheme. It listens on 127.0.0.1
// only, on a port the system picks, and every path starts with a random token that only this
// process hands out, so other local programs and other pages cannot read files through it.
// Requests are judged and answered like "localvideo" (admission, ranges, 416, 403), except that an
// open range runs to the end of the file (streamed): the player reads an answer to its end and
// does not ask again for the rest.
//
// The server runs its own GLib main context on its own thread, so it works the same in the
// desktop host, the headless host and tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/uri_schemes.hpp"

namespace lumora::media_server {

class MediaServer {
  public:
    // Starts listening; throws lumora::Error when no socket can be bound.
    explicit MediaServer(uri_schemes::KnownMedia known);
    ~MediaServer();
    MediaServer(const MediaServer &) = delete;
    MediaServer &operator=(const MediaServer &) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT": what the content security policy admits for media.
    std::string origin() const;
    // origin + "/" + token + "/": a file's address is this followed by its escaped path.
    std::string base_url() const;
    std::string url_for(const std::filesystem::path &file) const;
    // How many partial answers (206) have been sent: a health figure for logs and tests.
    std::uint64_t partial_answers() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string random_token();

} // namespace lumora::media_server
