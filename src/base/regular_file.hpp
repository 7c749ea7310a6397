#pragma once
// Paths from outside (a media file the interface names, a file lying where the program looks) may
// name a FIFO, a device or a socket, whose opening or reading waits for ever for a writer that
// never comes. Such paths are refused here, found with stat alone, so nothing is opened and
// nothing waits.
#include <filesystem>

#include "base/error.hpp"

namespace lumora::regular_file {

// "{path} is not a regular file".
class NotRegular : public Error {
  public:
    explicit NotRegular(const std::filesystem::path &path);
};

// Throws NotRegular when something other than a regular file (symbolic links followed) lies at
// `path`: a folder, FIFO, socket or device. A missing or unreadable path passes, so its user
// answers it with its own message.
void refuse_other_kinds(const std::filesystem::path &path);

} // namespace lumora::regular_file
