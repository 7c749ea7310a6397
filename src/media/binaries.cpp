#include "media/binaries.hpp"

#include <cstdlib>
#include <system_error>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace lumora::binaries {
namespace fs = std::filesystem;

namespace {

// Starts the candidate with its output going nowhere (a chatty program cannot fill a pipe nobody
// reads) and waits for it. False when it cannot be started.
bool runs(const std::string &program) {
    using process::Stdio;
    try {
        process::run(program, {"-version"},
                     {.in = Stdio::null, .out = Stdio::null, .err = Stdio::null});
    } catch (const std::system_error &) {
        return false;
    }
    // glibc reports a failed exec through the start itself, so any end counts.
    return true;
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
    if (auto found = first_runnable(spec.candidates))
        return found;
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

std::optional<std::string> sidecar_in(const fs::path &folder, const std::string &file_name) {
    fs::path p = folder / file_name;
    std::error_code ec;
    if (!fs::exists(p, ec))
        return std::nullopt;
    return utf8::lossy(p.native());
}

} // namespace lumora::binaries
