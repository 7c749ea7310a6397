#include "media/binaries.hpp"

#include <cstdlib>
#include <system_error>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace lumora::binaries {
namespace fs = std::filesystem;

namespace {

// Starts the candidate with "-version" and its output going nowhere, and stops it at once: a
// failed exec is reported by the start itself, so a start that succeeded is all that is asked,
// and no lookup waits for the program's own start-up. False when it cannot be started.
bool runs(const std::string &program) {
    using process::Stdio;
    try {
        process::Child::spawn(program, {"-version"},
                              {.in = Stdio::null, .out = Stdio::null, .err = Stdio::null})
            ->kill_and_reap();
    } catch (const std::system_error &) {
        return false;
    }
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
