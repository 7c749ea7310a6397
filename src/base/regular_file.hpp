#pragma once
// Files that someone outside the program named (an archive, a media or subtitle file, a file lying
// in the data folder). A FIFO there blocks the open until a writer comes, a device never ends, so
// only a regular file is opened, and the open itself never waits. Paths handed on to another
// program (the converter) are refused by a look alone, so nothing is opened at all.
#include <filesystem>
#include <system_error>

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

// The failure for a path that names a FIFO, a socket or a device; its message is "Not a regular
// file". A folder fails with the system's EISDIR instead.
std::error_code not_regular_error();

// Opens `path` (links followed) read-only with close-on-exec, in blocking mode once open. Answers
// the descriptor, which the caller closes, or -1 with `error` set: the system's error of the look
// or the open, EISDIR, or not_regular_error().
int open_for_reading(const std::filesystem::path &path, std::error_code &error) noexcept;

// open_for_reading() of `base` / `below`, where no part of `below` may be a symbolic link (`base`
// itself may): each folder is entered through the one before it, so what is checked is what is
// opened. A link on the way fails with ELOOP (or ENOTDIR); `below` must be relative.
int open_below(const std::filesystem::path &base, const std::filesystem::path &below,
               std::error_code &error) noexcept;

} // namespace lumora::regular_file
