#pragma once
// Which converter and prober to start: a developer's build named by the environment, else an
// installed program that can be started, else the copy shipped beside the executable. Starting
// a candidate costs a tenth of a second or more and every media command looks the programs up, so
// the installed program found is remembered for the process while it stays in place and the search
// path is unchanged; the environment and the shipped copy are looked at on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumora::binaries {

// What callers answer when there is no converter or prober (ffprobe comes with Debian's ffmpeg).
inline constexpr const char *kFfmpegNotFound =
    "ffmpeg not found. Install with: sudo apt install ffmpeg";
inline constexpr const char *kFfprobeNotFound =
    "ffprobe not found. Install with: sudo apt install ffmpeg";

struct ProgramSpec {
    std::string env_var;                 // "FFMPEG_BIN"
    std::vector<std::string> candidates; // fixed paths, then the bare name (searched on PATH)
    std::string file_name;               // beside the executable
};

ProgramSpec ffmpeg_spec();
ProgramSpec ffprobe_spec();

std::optional<std::string> find_ffmpeg();
std::optional<std::string> find_ffprobe();

// The lookup itself, with the executable's folder given (none when it cannot be determined).
std::optional<std::string> find_program(const ProgramSpec &spec,
                                        const std::optional<std::filesystem::path> &exe_dir);

// The first candidate that can be started with "-version" (it is stopped at once: whether it
// starts is all that counts); the candidate text itself is answered (a bare name stays bare).
std::optional<std::string> first_runnable(const std::vector<std::string> &candidates);
// The same, remembered per list of candidates and search path (safe from any thread): a candidate
// found earlier is answered again while it is still an executable file where it was found.
std::optional<std::string> remembered_runnable(const std::vector<std::string> &candidates);

// folder/file_name as text when it exists.
std::optional<std::string> sidecar_in(const std::filesystem::path &folder,
                                      const std::string &file_name);

} // namespace lumora::binaries
