// The threat table and the egress scan over long shell commands: 100 KB, 1 MB, 2 MB and 10 MB
// of ssh calls to distinct hosts, and of distinct web addresses. Targets: 2 MB under 100 ms,
// 10 MB under 1 s, and the time growing linearly with the length. Each unit is a match of the
// egress patterns, so these texts time the walk over many matches and the bookkeeping of many
// hosts as well as the search itself. Each size runs for half a second at least.
//
// BM_CommandScanLinearity times 1 MB and 2 MB of the same kind back to back in each round (in
// the order 1, 2, 2, 1, so that a drift of the machine's pace weighs on both alike) and reports
// the median of the rounds' ratios. The two sizes' own figures are timed seconds apart, and on a
// shared machine their ratio compared two states of it: one whole run read 2 MB of ssh calls at
// 3x the 1 MB figure while its 10 MB figure, per byte, was that of 1 MB.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "coach/egress.hpp"
#include "coach/threat_patterns.hpp"

#include "median.hpp"

namespace {

using namespace lumora;

// Units numbered until the text is `size` bytes long: "ssh me@h{n}.example; " or
// "https://h{n}.example/a?b={n} ".
std::string numbered(bool urls, std::size_t size) {
    std::string s;
    s.reserve(size + 64);
    for (std::size_t n = 0; s.size() < size; ++n) {
        const std::string id = std::to_string(n);
        s += urls ? "https://h" + id + ".example/a?b=" + id + " " : "ssh me@h" + id + ".example; ";
    }
    s.resize(size);
    return s;
}

void scan(const std::string &command) {
    benchmark::DoNotOptimize(threat_patterns::matches(command));
    benchmark::DoNotOptimize(egress::warning(command));
}

void BM_CommandScan(benchmark::State &state) {
    const bool urls = state.range(1) == 1;
    const std::string command = numbered(urls, static_cast<std::size_t>(state.range(0)));
    scan("warm up");
    for (auto _ : state)
        scan(command);
    state.SetLabel(urls ? "distinct urls" : "ssh words");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CommandScan)
    ->ArgsProduct({{100 << 10, 1 << 20, 2 << 20, 10 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

void BM_CommandScanLinearity(benchmark::State &state) {
    const bool urls = state.range(0) == 1;
    const std::string once = numbered(urls, 1 << 20), twice = numbered(urls, 2 << 20);
    const auto secs = [](const std::string &command) {
        const auto t0 = std::chrono::steady_clock::now();
        scan(command);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    scan(once);
    scan(twice);
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto round =
            bench::paired_round([&] { return secs(once); }, [&] { return secs(twice); });
        ratios.push_back(round.ratio);
        state.SetIterationTime(round.total);
    }
    state.counters["ratio"] = bench::median(ratios);
    state.SetLabel(urls ? "distinct urls" : "ssh words");
}
BENCHMARK(BM_CommandScanLinearity)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

} // namespace
