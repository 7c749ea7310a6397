// The overflow store of a coach turn: capping one 200,000-character result (target: under 5 ms)
// and the memory a turn holds after parking 40 such results (target: under 50 MB). The result
// mixes Korean and Latin text, so characters and bytes differ as they do in the learner's pages.
#include <algorithm>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "coach/tool_overflow.hpp"

namespace {

using namespace lumora;

std::string result_text(std::size_t chars) {
    const std::string unit = "한국어 문장과 English words, 123; "; // 28 characters
    std::string s;
    std::size_t n = 0;
    while (n + 28 <= chars) {
        s += unit;
        n += 28;
    }
    s.append(chars - n, 'x');
    return s;
}

long status_kib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Cap200kCharacters(benchmark::State &state) {
    const std::string text = result_text(200000);
    tool_overflow::OverflowStore store;
    for (auto _ : state) {
        std::string copy = text; // the store takes the result over, as the loop hands it
        benchmark::DoNotOptimize(store.cap("web_fetch", "", std::move(copy), 6000));
    }
}
BENCHMARK(BM_Cap200kCharacters)->Unit(benchmark::kMillisecond);

void BM_TurnParks40Results(benchmark::State &state) {
    const std::string text = result_text(200000);
    double worst = 0;
    for (auto _ : state) {
        reset_peak();
        const long before = status_kib("VmRSS:");
        {
            tool_overflow::OverflowStore store;
            for (int i = 0; i < 40; ++i)
                benchmark::DoNotOptimize(
                    store.cap("web_fetch", "call_" + std::to_string(i), text, 6000));
            const long peak = status_kib("VmHWM:");
            worst = std::max(worst, (peak - before) / 1024.0);
        }
    }
    state.counters["peak_growth_MB"] = worst;
}
BENCHMARK(BM_TurnParks40Results)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
