// Saving an hour-long conversation: the three 16 kHz tracks written as 48 kHz stereo WAV files.
// Reports the rise of the resident high-water mark during the save (the tracks are filled before
// it, so their own memory is not counted) against the tracks' own size, and the time against
// writing the same number of frames with no interpolation (each sample repeated).
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include "voice/archive.hpp"
#include "voice/recording.hpp"
#include "voice/voice_chat_state.hpp"

#include "peak_memory.hpp"

namespace fs = std::filesystem;
using namespace lumora;

namespace {

constexpr std::size_t kHour = 3600 * 16000;

// The same frames as the session writer, each sample merely repeated: the cost of the writing.
void write_repeated(const std::vector<float> &samples, const fs::path &path) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> block;
    block.reserve(16384 * 2);
    for (std::size_t i = 0; i < samples.size();) {
        block.clear();
        for (; i < samples.size() && block.size() < 16384 * 2; ++i) {
            const short v = voice_chat::to_pcm16(samples[i]);
            for (int r = 0; r < 6; ++r)
                block.push_back(v);
        }
        sf_write_short(f, block.data(), static_cast<sf_count_t>(block.size()));
    }
    sf_close(f);
}

void BM_SaveOneHourSession(benchmark::State &state) {
    const fs::path dir =
        fs::temp_directory_path() / ("lumora-archive-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    voice_chat::VoiceChatState voice;
    std::vector<float> hour(kHour);
    for (std::size_t i = 0; i < kHour; ++i)
        hour[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.001)) * 0.5f;
    for (auto *track : {voice.user_track.get(), voice.ai_track.get(), voice.combined_track.get()})
        track->append(hour);
    const double tracks_mb = 3.0 * kHour * sizeof(float) / 1e6;
    double save_s = 0, plain_s = 0, peak_ratio = 0;
    for (auto _ : state) {
        const lumora::bench::PeakRise peak;
        auto t0 = std::chrono::steady_clock::now();
        voice_chat::voice_auto_save(voice, dir.string());
        save_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double rise_mb = peak.mb();
        peak_ratio = rise_mb / tracks_mb;
        state.counters["rss_before_mb"] = peak.before_mb();
        state.counters["peak_rise_mb"] = rise_mb;
        for (const auto &e : fs::directory_iterator(dir))
            fs::remove(e.path());

        t0 = std::chrono::steady_clock::now();
        write_repeated(hour, dir / "a.wav");
        write_repeated(hour, dir / "b.wav");
        write_repeated(hour, dir / "c.wav");
        plain_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (const auto &e : fs::directory_iterator(dir))
            fs::remove(e.path());
    }
    state.counters["tracks_mb"] = tracks_mb;
    state.counters["peak_over_tracks"] = peak_ratio;
    state.counters["save_s"] = save_s;
    state.counters["plain_write_s"] = plain_s;
    state.counters["time_ratio"] = save_s / plain_s;
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveOneHourSession)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
