// The local voice's phonemizer step against espeak-ng alone over 100 sentences, and the card play
// plan with clip pruning beside 20,000 clip files.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/private_temp_dir.hpp"
#include "platform/process.hpp"
#include "voice/card_tts.hpp"
#include "voice/kokoro/kokoro.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

std::vector<std::string> sentences() {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i)
        out.push_back(fmt::format("Sentence number {} is spoken by the local voice today.", i));
    return out;
}

void BM_EspeakAlone(benchmark::State &state) {
    const auto program = kokoro::find_espeak();
    if (!program) {
        state.SkipWithError("espeak-ng is not installed");
        return;
    }
    const auto texts = sentences();
    const auto args = kokoro::phonemizer_call().args;
    for (auto _ : state)
        for (const auto &t : texts) {
            process::Options o;
            o.in = o.out = o.err = process::Stdio::pipe;
            auto child = process::Child::spawn(*program, args, o);
            child->write_stdin(t);
            child->close_stdin();
            benchmark::DoNotOptimize(process::collect(*child));
        }
}
BENCHMARK(BM_EspeakAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Phonemize(benchmark::State &state) {
    if (!kokoro::find_espeak()) {
        state.SkipWithError("espeak-ng is not installed");
        return;
    }
    const auto texts = sentences();
    for (auto _ : state)
        for (const auto &t : texts)
            benchmark::DoNotOptimize(kokoro::phonemize(t));
}
BENCHMARK(BM_Phonemize)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlanAndPrune(benchmark::State &state) {
    PrivateTempDir dir("lumora-clips-");
    for (int i = 0; i < 20000; ++i)
        std::ofstream(dir.path() / fmt::format("{}-{:016x}.wav", i, i * 7919ull)) << "x";
    voice_chat::CardTtsSpec spec;
    spec.engine = "kokoro";
    for (auto _ : state) {
        const auto [render, path] =
            voice_chat::clip_cache_decision(dir.path(), "777", "Hello", spec);
        benchmark::DoNotOptimize(voice_chat::card_play_plan(path.string(), spec, false));
        voice_chat::prune_superseded_clips(dir.path(), "777", path);
        // The superseded clip comes back for the next round outside the timing: what is timed
        // is the plan and the prune, not the writing of a file.
        state.PauseTiming();
        std::ofstream(dir.path() / fmt::format("777-{:016x}.wav", 1ull)) << "x";
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlanAndPrune)->Unit(benchmark::kMillisecond);

} // namespace
