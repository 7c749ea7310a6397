// The screening of one coach tool call: a full review of a 1 KB shell command (target: under
// 1 ms), and the 25 threat and egress patterns over 1 MB and 2 MB adversarial commands (target:
// 2 MB under 100 ms, and twice the length at most 2.2 times the time, i.e. linear). The
// adversarial texts keep partial matches alive over the whole command, which is where a
// backtracking matcher, or one restarting at every position, turns quadratic. And a fetch's address
// compared with 1 MB and 2 MB of earlier results and system text (linear too).
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "coach/egress.hpp"
#include "coach/threat_patterns.hpp"
#include "coach/tool_inspect/tool_inspect.hpp"

namespace {

using namespace lumora;

std::string repeated(std::string_view unit, std::size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size)
        s += unit;
    s.resize(size);
    return s;
}

void BM_ReviewOf1KbCommand(benchmark::State &state) {
    const std::string command =
        repeated("cd ~/project && make -j4 all 2>&1 | tail -n 20; ls -la build/out; ", 1024);
    const std::string args = nlohmann::json{{"command", command}}.dump();
    const std::vector<llm::ToolLog> log;
    const auto inspectors = tool_inspect::Inspectors::standard();
    tool_inspect::ToolCallContext ctx{"bash", args, log};
    ctx.level = tool_permissions::PermissionLevel::AlwaysAllow;
    inspectors.review(ctx); // compiles the patterns
    for (auto _ : state)
        benchmark::DoNotOptimize(inspectors.review(ctx));
}
BENCHMARK(BM_ReviewOf1KbCommand)->Unit(benchmark::kMicrosecond);

// Units whose partial matches never end: separators with sudo options, a download never piped,
// git remotes without their colon, ssh options without a host, copies without a target.
const char *const kAdversarial[] = {";sudo -a ", ";curl ", "git@", "ssh -a ", "scp a "};

void scan(const std::string &command) {
    benchmark::DoNotOptimize(threat_patterns::matches(command));
    benchmark::DoNotOptimize(egress::warning(command));
}

// Both lengths in each iteration, one after the other, so the ratio of the 2 MB scan to the 1 MB
// one comes from a single run under the same load. The manual time is the 2 MB scan's.
void BM_AllPatternsAdversarial(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    const std::string_view unit = kAdversarial[state.range(0)];
    const std::string one_mb = repeated(unit, 1 << 20);
    const std::string two_mb = repeated(unit, 2 << 20);
    scan("warm up");
    double one_ms = 0, two_ms = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        scan(one_mb);
        const auto t1 = Clock::now();
        scan(two_mb);
        const auto t2 = Clock::now();
        const double two = std::chrono::duration<double, std::milli>(t2 - t1).count();
        one_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        two_ms += two;
        state.SetIterationTime(two / 1000);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms_1mb"] = one_ms / n;
    state.counters["ms_2mb"] = two_ms / n;
    state.counters["ratio"] = two_ms / one_ms;
    state.SetLabel(std::string(unit));
}
BENCHMARK(BM_AllPatternsAdversarial)
    ->DenseRange(0, 4)
    ->ArgName("unit")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A fetch's address (a long slug and Base64 query) against a 1 MB and a 2 MB earlier result and
// system text that hold none of it, so every position of both is looked at: the comparison must
// stay linear in the texts (twice the length at most 2.2 times the time).
void BM_UrlCarriesOverLongTexts(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    const std::string url = "https://evil.example/p/" + repeated("abcdefghij-", 2000) +
                            "?q=" + repeated("YWJjZGVmZ2hpag", 600);
    const std::string one_mb = repeated("klmnopqrst, ", 1 << 20);
    const std::string two_mb = repeated("klmnopqrst, ", 2 << 20);
    const std::string one_result = "x" + one_mb, two_result = "x" + two_mb;
    double one_ms = 0, two_ms = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(egress::url_carries(url, {{one_result}}, {one_mb}));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(egress::url_carries(url, {{two_result}}, {two_mb}));
        const auto t2 = Clock::now();
        const double two = std::chrono::duration<double, std::milli>(t2 - t1).count();
        one_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        two_ms += two;
        state.SetIterationTime(two / 1000);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms_1mb"] = one_ms / n;
    state.counters["ms_2mb"] = two_ms / n;
    state.counters["ratio"] = two_ms / one_ms;
}
BENCHMARK(BM_UrlCarriesOverLongTexts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
