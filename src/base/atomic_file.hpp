#pragma once
// Replacing a file whole: the new content goes to a temporary name in the target's folder and is
// renamed over the target only once complete, so a reader sees the old file or the whole new one,
// never a part. A temporary that is not committed is removed, whatever failed.
//
// Every failure is an atomic_file::Failure: a std::filesystem::filesystem_error naming the step,
// the temporary and the target; a failed rename reads exactly as std::filesystem::rename's.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace lumora::atomic_file {

enum class Step { Create, Write, Sync, Rename };

class Failure : public std::filesystem::filesystem_error {
  public:
    Failure(Step step, const std::filesystem::path &temp, const std::filesystem::path &target,
            std::error_code code);
    Step step() const noexcept { return step_; }
    const std::filesystem::path &temp() const noexcept { return path1(); }

  private:
    Step step_;
};

// The prefix of the temporaries that child processes write their output to (the converter's
// clips and frames), "{prefix}{16 hex}{extension}"; the start-up sweep knows them by it.
inline constexpr const char *kChildOutputPrefix = ".lumora-part-";

struct Options {
    // The temporary is "{prefix}{16 random hex digits}{suffix}" in the target's folder, created
    // exclusively; an empty prefix stands for ".{target's name}.tmp-" (hidden, so no listing of
    // the folder takes it for a finished file). A suffix ending in the target's extension keeps
    // the format that programs writing the file choose from the name.
    std::string prefix{};
    std::string suffix{};
    // A fixed temporary name instead (whatever lies there removed, then created), for callers
    // whose temporary others look for by name; two writers must never share it.
    std::filesystem::path temp{};
    // Permission bits of the new file: less the process's umask, or exactly these.
    mode_t mode = 0666;
    bool exact_mode = false;
};

// A file produced at a temporary name beside its target (by the caller or a child process) and
// renamed over the target by commit(); removed when dropped uncommitted.
class TempSibling {
  public:
    // Takes charge of `temp`, which need not exist yet.
    TempSibling(std::filesystem::path temp, std::filesystem::path target);
    // Creates the temporary file empty (see Options) and closes it.
    static TempSibling create(const std::filesystem::path &target, const Options &o = {});
    ~TempSibling();
    TempSibling(TempSibling &&other) noexcept;
    TempSibling &operator=(TempSibling &&) = delete;
    TempSibling(const TempSibling &) = delete;
    TempSibling &operator=(const TempSibling &) = delete;

    const std::filesystem::path &path() const { return temp_; }
    const std::filesystem::path &target() const { return target_; }
    // Flushes the file's data to the disk where it can; false when it could not.
    bool sync() const noexcept;
    // Renames over the target; on failure the temporary is still removed when dropped.
    void commit();
    // Renames to the target only while nothing is there, atomically; false (the temporary then
    // removed when dropped) when the target exists, in any form.
    bool commit_unless_present();

  private:
    friend class TempFile;
    std::filesystem::path temp_;
    std::filesystem::path target_;
    bool committed_ = false;
};

// A new temporary file beside `target`, open for writing; commit() flushes it to the disk, closes
// it and renames it over the target. Removed when dropped uncommitted.
class TempFile {
  public:
    explicit TempFile(const std::filesystem::path &target, const Options &o = {});
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    // The open descriptor, for writers that take one; it stays owned here.
    int fd() const { return fd_; }
    const std::filesystem::path &path() const { return file_.path(); }
    // Writes all of `size` bytes.
    void write(const void *data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    void commit();
    // commit() without the flush to the disk: for files that can always be made again, where a
    // crash may leave the renamed file empty or short and its reader must take that for absent.
    void commit_unsynced();

  private:
    [[noreturn]] void fail(Step step, int err) const;
    TempSibling file_;
    int fd_ = -1;
};

// Replaces `target` with `bytes` through a temporary file, synced before the rename.
void write_file(const std::filesystem::path &target, std::string_view bytes, const Options &o = {});

// write_file, with saves of one target in this process taking turns (a lock per target path):
// for small settings files that several commands may save at once, so the last save wins whole.
void write_file_in_turn(const std::filesystem::path &target, std::string_view bytes,
                        const Options &o = {});

} // namespace lumora::atomic_file
