#pragma once
// A folder of one run's own in the system temporary folder: created with a unique name and mode
// 0700, so concurrent runs never share a file name and nobody else can plant or read a file where
// the run writes; removed with everything in it when dropped. Every folder held is on one list of
// the process, so the exit can remove those whose holder never unwound (a run cut off by a
// termination signal).
//
// While held, the folder is also locked (a shared flock on it), so that the start-up sweep of
// another process can tell a folder in use from one whose holder was killed.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace lumora {

// The prefixes of the program's private folders in the system temporary folder. The start-up
// sweep takes there only folders named by one of these and six characters of mkdtemp.
namespace temp_prefix {
inline constexpr const char *kWhisper = "lumora-whisper-";
inline constexpr const char *kStt = "lumora-stt-";
inline constexpr const char *kSay = "lumora-say-";
inline constexpr const char *kEnroll = "lumora-enroll-";
inline constexpr const char *kReference = "lumora-reference-";
inline constexpr const char *kProsody = "lumora-prosody-";
inline constexpr const char *kPluginPreview = "plugin_preview_";
inline constexpr std::array kAll = {kWhisper,   kStt,     kSay,          kEnroll,
                                    kReference, kProsody, kPluginPreview};
// Not in the system temporary folder but in the cache folder (a conversation's recording tracks
// can outgrow a temporary folder kept in memory); swept there.
inline constexpr const char *kVoiceTracks = "lumora-voice-";
} // namespace temp_prefix

class PrivateTempDir {
  public:
    // The folder "{prefix}XXXXXX". Throws lumora::Error("temp dir: {reason}").
    explicit PrivateTempDir(const std::string &prefix);
    // The same in `parent` (which must exist): a private folder on the file system of the place
    // it is later renamed into.
    PrivateTempDir(const std::string &prefix, const std::filesystem::path &parent);
    ~PrivateTempDir();
    PrivateTempDir(const PrivateTempDir &) = delete;
    PrivateTempDir &operator=(const PrivateTempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// Whether a PrivateTempDir of some running process holds the folder at `path` now.
bool private_temp_dir_held(const std::filesystem::path &path);

// The private folders held now, oldest first.
std::vector<std::filesystem::path> held_private_temp_dirs();
// Removes every private folder still held (their holders are gone or about to be); the count
// removed. For the exit only: a folder in use loses its files.
std::size_t remove_held_private_temp_dirs();

} // namespace lumora
