#include "media/binaries.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace lumora::binaries {
namespace fs = std::filesystem;

namespace {

bool executable(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Starts the candidate with "-version" and its output going nowhere, and stops it at once: a
// failed exec is reported by the start itself, so a start that succeeded is all that is asked,
// and no lookup waits for the program's own start-up. False when it cannot be started.
bool runs(const std::string &program) {
    using process::Stdio;
    // A path with nothing runnable there is known without starting a process (a fork of this
    // process is the dearer part of every lookup).
    if (program.find('/') != std::string::npos && !executable(program))
        return false;
    try {
        process::Child::spawn(program, {"-version"},
                              {.in = Stdio::null, .out = Stdio::null, .err = Stdio::null})
            ->kill_and_reap();
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

// Whether a program found earlier is still where it was: an executable file at its path, or, for
// a bare name, in a folder of the search path (glibc's default when PATH is unset).
bool still_there(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return executable(program);
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "/bin:/usr/bin";
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && executable(std::string(dir) + "/" + program))
            return true;
        if (colon == std::string_view::npos)
            return false;
        rest.remove_prefix(colon + 1);
    }
}

// The candidate lists already tried, with what they found, keyed by the candidates and PATH.
struct Found {
    std::mutex mu;
    std::map<std::string, std::string> by_key;
};

Found &found() {
    static Found f;
    return f;
}

std::string key_of(const std::vector<std::string> &candidates) {
    std::string key;
    for (const auto &c : candidates)
        key += c + '\n';
    const char *path = std::getenv("PATH");
    key += '\0';
    key += path ? path : "";
    return key;
}

} // namespace

ProgramSpec ffmpeg_spec() {
    return {"FFMPEG_BIN", {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "ffmpeg"}, "ffmpeg"};
}

ProgramSpec ffprobe_spec() {
    return {"FFPROBE_BIN", {"/usr/local/bin/ffprobe", "/usr/bin/ffprobe", "ffprobe"}, "ffprobe"};
}

std::optional<std::string> find_ffmpeg() {
    return find_program(ffmpeg_spec(), paths::executable_dir());
}
std::optional<std::string> find_ffprobe() {
    return find_program(ffprobe_spec(), paths::executable_dir());
}

std::optional<std::string> find_program(const ProgramSpec &spec,
                                        const std::optional<fs::path> &exe_dir) {
    if (const char *v = std::getenv(spec.env_var.c_str()); v && *v && utf8::is_valid(v)) {
        std::error_code ec;
        if (fs::exists(fs::path(v), ec))
            return std::string(v);
    }
    if (auto runnable = remembered_runnable(spec.candidates))
        return runnable;
    if (exe_dir && !exe_dir->empty())
        return sidecar_in(*exe_dir, spec.file_name);
    return std::nullopt;
}

std::optional<std::string> first_runnable(const std::vector<std::string> &candidates) {
    for (const auto &c : candidates)
        if (!c.empty() && runs(c))
            return c;
    return std::nullopt;
}

std::optional<std::string> remembered_runnable(const std::vector<std::string> &candidates) {
    const std::string key = key_of(candidates);
    auto &f = found();
    {
        std::lock_guard lock(f.mu);
        auto it = f.by_key.find(key);
        if (it != f.by_key.end()) {
            if (still_there(it->second))
                return it->second;
            f.by_key.erase(it);
        }
    }
    // Tried without the lock: two threads may both try, and both find the same.
    auto runnable = first_runnable(candidates);
    if (runnable) {
        std::lock_guard lock(f.mu);
        f.by_key[key] = *runnable;
    }
    return runnable;
}

std::optional<std::string> sidecar_in(const fs::path &folder, const std::string &file_name) {
    fs::path p = folder / file_name;
    std::error_code ec;
    if (!fs::exists(p, ec))
        return std::nullopt;
    return utf8::lossy(p.native());
}

} // namespace lumora::binaries
