// Looking up the converter and the prober, as every media command does: the search that starts each
// candidate with "-version", against the lookup that remembers what it found (after its first).
#include <benchmark/benchmark.h>

#include "media/binaries.hpp"

namespace {
using namespace lumora;

void BM_LookupStartingCandidates(benchmark::State &state) {
    const auto candidates = binaries::ffprobe_spec().candidates;
    for (auto _ : state)
        benchmark::DoNotOptimize(binaries::first_runnable(candidates));
}
BENCHMARK(BM_LookupStartingCandidates)->Unit(benchmark::kMillisecond);

void BM_LookupRemembered(benchmark::State &state) {
    benchmark::DoNotOptimize(binaries::find_ffprobe());
    for (auto _ : state)
        benchmark::DoNotOptimize(binaries::find_ffprobe());
}
BENCHMARK(BM_LookupRemembered)->Unit(benchmark::kMicrosecond);

} // namespace
