// The threat table and the egress scan over long shell commands: 100 KB, 1 MB, 2 MB and 10 MB
// of ssh calls to distinct hosts, and of distinct web addresses. Targets: 2 MB under 100 ms,
// 10 MB under 1 s, and the time growing linearly with the length. Each unit is a match of the
// egress patterns, so these texts time the walk over many matches and the bookkeeping of many
// hosts as well as the search itself. Each size runs for half a second at least: the ratios
// compare two figures, and one pass of a few tens of milliseconds is at the mercy of the machine.
#include <string>

#include <benchmark/benchmark.h>

#include "coach/egress.hpp"
#include "coach/threat_patterns.hpp"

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

void BM_CommandScan(benchmark::State &state) {
    const bool urls = state.range(1) == 1;
    const std::string command = numbered(urls, static_cast<std::size_t>(state.range(0)));
    threat_patterns::matches("warm up");
    egress::warning("warm up");
    for (auto _ : state) {
        benchmark::DoNotOptimize(threat_patterns::matches(command));
        benchmark::DoNotOptimize(egress::warning(command));
    }
    state.SetLabel(urls ? "distinct urls" : "ssh words");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CommandScan)
    ->ArgsProduct({{100 << 10, 1 << 20, 2 << 20, 10 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

} // namespace
