#pragma once
// The local voice's stand-ins: the generated model (its waveform is [style[0], style[1], speed,
// n]), voice packs written as floats, and a recording espeak-ng alone on the search path.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/scripted_program.hpp"
#include "support/test_support.hpp"
#include "voice/kokoro/kokoro.hpp"

namespace lumora::test {

// A pack of `voices` voices whose row r of voice v starts with v * 1000 + r, then 0.5.
inline void write_voice_pack(const std::filesystem::path &path, std::size_t voices) {
    std::vector<float> floats(voices * kokoro::kStyleFloats, 0.25f);
    for (std::size_t v = 0; v < voices; ++v)
        for (std::size_t r = 0; r < kokoro::kStyleRows; ++r) {
            float *row = floats.data() + v * kokoro::kStyleFloats + r * kokoro::kStyleWidth;
            row[0] = static_cast<float>(v * 1000 + r);
            row[1] = 0.5f;
        }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(floats.data()),
              static_cast<std::streamsize>(floats.size() * sizeof(float)));
}

inline void write_bytes(const std::filesystem::path &path, std::size_t n) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(n, '\0');
}

// The stand-in model copied into `dir` under the first model name.
inline std::filesystem::path place_model(const std::filesystem::path &dir) {
    std::filesystem::create_directories(dir);
    const auto target = dir / kokoro::kModelNames[0];
    std::filesystem::copy_file(LUMORA_TEST_KOKORO_MODEL, target,
                               std::filesystem::copy_options::overwrite_existing);
    return target;
}

// espeak-ng in `dir`, which notes its arguments ("args"), ESPEAK_DATA_PATH ("env") and its input
// ("stdin") there, then runs `tail`. PATH holds `dir` alone while the returned guard lives.
inline ScopedEnv fake_espeak(const std::filesystem::path &dir, const std::string &tail) {
    std::filesystem::create_directories(dir);
    scripted_program(dir, "espeak-ng",
                     "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n" +
                         "printf '%s' \"${ESPEAK_DATA_PATH-unset}\" > '" + (dir / "env").string() +
                         "'\n/bin/cat > '" + (dir / "stdin").string() + "'\n" + tail);
    return ScopedEnv("PATH", dir.string());
}

} // namespace lumora::test
