#pragma once
// Small media files made on the spot with the real converter, so nothing binary is committed.
#include <filesystem>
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
