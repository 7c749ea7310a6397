#pragma once
// Writing and reading the binary cache files of an item: a file is written once, buffered, under
// a unique temporary name in its folder and renamed into place, so a reader sees the old file or
// the whole new one and two writers never share a temporary file. It is not synced: a cache lost
// to a crash is made again, and syncing a long item's spectrogram costs as much as its analysis.
// Only a regular file is read (regular_file), so a FIFO or a device at a cache's name reads as
// a cache that is not there. Failures are lumora::Error texts "{prefix}{system error}" with the
// caller's prefix ("peak file io: ").
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"

namespace lumora::cache_file {

// The temporary name of a cache file: "{name}.{16 random hex digits}.tmp" beside `path`.
atomic_file::Options temp_options(const std::filesystem::path &path);

class AtomicWriter {
  public:
    // Creates the temporary file (0666 before the process mask).
    AtomicWriter(std::filesystem::path target, std::string io_prefix);
    // Removes the temporary file unless it was committed.
    ~AtomicWriter();
    AtomicWriter(const AtomicWriter &) = delete;
    AtomicWriter &operator=(const AtomicWriter &) = delete;

    void write(const void *data, std::size_t size);
    template <typename T> void put(T value) { write(&value, sizeof value); }
    // Flushes, closes and renames over the target.
    void commit();
    const std::filesystem::path &temp_path() const { return file_->path(); }

  private:
    void flush();
    std::string prefix_;
    std::optional<atomic_file::TempFile> file_;
    std::vector<unsigned char> buf_;
};

// A read-only file with exact reads.
class Reader {
  public:
    Reader(const std::filesystem::path &path, std::string io_prefix);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    std::uint64_t size() const { return size_; }
    // Reads exactly `size` bytes at `offset`; a file that ends first fails with
    // "{prefix}unexpected end of file".
    void read_at(std::uint64_t offset, void *out, std::size_t size) const;

  private:
    std::string prefix_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The first `size` bytes of a file and its total size; false when it cannot be opened or is
// shorter. Never fails.
bool peek(const std::filesystem::path &path, void *out, std::size_t size, std::uint64_t &file_size);

inline constexpr const char *kShortRead = "unexpected end of file";

} // namespace lumora::cache_file
