#pragma once
// Reading files that someone outside the program names (a subtitle file, a document): such a path
// may name a FIFO, a device or a file of any size, so it is opened through regular_file (never
// waiting, regular files only) and read only up to a cap.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumora::outside_files {

// Text files are read whole into memory; this bounds what one file may take.
inline constexpr std::uint64_t kMaxTextBytes = 16'777'216;

// "{path} is too large ({size} MB, max {max} MB)."
std::string too_large_text(std::string_view path, std::uint64_t size, std::uint64_t max_bytes);

// The bytes of a regular file of at most `max_bytes`. Throws lumora::Error with the system's text
// when the file cannot be opened or read ("Is a directory" for a folder), "Not a regular file" for
// a FIFO, device or socket (see regular_file), and too_large_text() for a larger file, also one
// that grows past the cap while it is read.
std::string read_regular(const std::filesystem::path &path, std::uint64_t max_bytes);

// read_regular() of `base` / `below` through no symbolic link below `base` (regular_file's
// open_below): a link on the way fails with the system's text for ELOOP or ENOTDIR.
std::string read_regular_below(const std::filesystem::path &base,
                               const std::filesystem::path &below, std::uint64_t max_bytes);

} // namespace lumora::outside_files
