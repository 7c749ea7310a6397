#pragma once
// Removing what a killed process of this program left behind: its private temporary folders
// (PrivateTempDir) and the temporaries of its atomic writes. Only the program's own names are
// taken, only items last changed more than kMinAge ago, and never a folder a running process
// still holds; links are never followed or removed. The start-up sweep calls these on each place
// the program writes such things.
//
// Safe from any thread; failures to remove are skipped.
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace lumora::leftovers {

inline constexpr std::chrono::hours kMinAge{1};

// The folders in `parent` named "{prefix}XXXXXX" (a prefix of `prefixes`, then the six characters
// mkdtemp picks; an empty prefix, in a folder only the program writes in, takes any name that
// ends so) that belong to this user, with nothing in them changed since `now` - kMinAge,
// and that no PrivateTempDir holds. Answers what went.
std::vector<std::filesystem::path> sweep_private_dirs(const std::filesystem::path &parent,
                                                      std::span<const char *const> prefixes,
                                                      std::filesystem::file_time_type now);

// The regular files named `name` in the folders directly inside `root` ("skills/*/SKILL.md.tmp"),
// last changed before `now` - kMinAge. Answers what went.
std::vector<std::filesystem::path> sweep_named_files(const std::filesystem::path &root,
                                                     std::string_view name,
                                                     std::filesystem::file_time_type now);

// The regular files of this user directly in `dir` whose name `named` takes, last changed before
// `now` - kMinAge and not held (see held()). Answers what went.
std::vector<std::filesystem::path> sweep_files(const std::filesystem::path &dir,
                                               const std::function<bool(std::string_view)> &named,
                                               std::filesystem::file_time_type now);

// Whether the name is "{prefix}" then 16 lower-case hex digits then "{suffix}": the temporaries
// of the program's atomic writes and work files.
bool is_hex16_name(std::string_view name, std::string_view prefix, std::string_view suffix = {});

// A work file marked in use for as long as this lives: a shared flock on its own descriptor of
// the file, which ends with the process however it ends (a killed writer leaves a file nobody
// holds) but lasts while the process is only stopped or suspended, so that another process's
// sweep can tell a file in use, however long unchanged, from a leftover. Close-on-exec, so a
// child started meanwhile never keeps it held. Marking is best effort: a file that cannot be
// opened stays unmarked, and the age rule alone judges it.
class InUse {
  public:
    explicit InUse(const std::filesystem::path &path);
    ~InUse();
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;

  private:
    int fd_ = -1;
};

// Whether some process holds the file or folder at `path` now (an InUse, a PrivateTempDir); a
// link is never followed and counts as not held.
bool held(const std::filesystem::path &path);

} // namespace lumora::leftovers
