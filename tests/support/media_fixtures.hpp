#pragma once
// Small media files made on the spot with the real converter, so nothing binary is committed.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace lumora::test {

inline void run_ffmpeg_fixture(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    auto r = run_process(args, {}, 120);
    if (r.exit_code != 0)
        throw std::runtime_error("fixture ffmpeg failed: " + r.err);
}

// A 16 kHz mono 16-bit WAV of `secs` of silence, written without the converter (as the cloud paths
// find it in the cache) and a piece at a time, so hours of it are never held whole.
inline void write_silent_wav_16k(const std::filesystem::path &p, double secs) {
    const auto data = static_cast<std::uint32_t>(secs * 16000) * 2;
    std::ofstream out(p, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);     // PCM
    u16(1);     // mono
    u32(16000); // samples per second
    u32(32000); // bytes per second
    u16(2);     // bytes per frame
    u16(16);    // bits per sample
    out.write("data", 4);
    u32(data);
    const std::string zeros(1 << 20, '\0');
    for (std::uint32_t left = data; left > 0;) {
        const auto n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(zeros.size()));
        out.write(zeros.data(), n);
        left -= n;
    }
    if (!out.flush())
        throw std::runtime_error("could not write the silent WAV " + p.string());
}

// A tone with a test pattern (25 frames per second).
inline void make_av_clip(const std::filesystem::path &out, double secs = 3) {
    std::string d = std::to_string(secs);
    run_ffmpeg_fixture({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + d, "-f", "lavfi",
                        "-i", "testsrc=duration=" + d + ":size=160x120:rate=25", "-shortest",
                        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                        "aac", out.string()});
}

// A tone only.
inline void make_audio_only(const std::filesystem::path &out, double secs = 3) {
    run_ffmpeg_fixture(
        {"-f", "lavfi", "-i", "sine=frequency=330:duration=" + std::to_string(secs), out.string()});
}

// A test pattern without any audio track.
inline void make_video_only(const std::filesystem::path &out, double secs = 3) {
    run_ffmpeg_fixture(
        {"-f", "lavfi", "-i", "testsrc=duration=" + std::to_string(secs) + ":size=160x120:rate=30",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
}

// 16 kHz mono 16-bit PCM with a plain 44-byte header.
inline void make_wav16k(const std::filesystem::path &out, double secs) {
    run_ffmpeg_fixture({"-f", "lavfi", "-i", "sine=frequency=220:duration=" + std::to_string(secs),
                        "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-bitexact",
                        "-map_metadata", "-1", out.string()});
}

// Speech by espeak-ng (US English, 140 words a minute) as a 22,050 Hz mono WAV.
inline void make_speech_wav(const std::filesystem::path &out, const std::string &text) {
    auto r = run_process({"espeak-ng", "-v", "en-us", "-s", "140", "-w", out.string(), text});
    if (r.exit_code != 0)
        throw std::runtime_error("espeak-ng failed: " + r.err);
}

} // namespace lumora::test
