// The screening of one coach tool call: a full review of a 1 KB shell command (target: under
// 1 ms), and the 25 threat and egress patterns over 1 MB and 2 MB adversarial commands (target:
// 2 MB under 100 ms, and twice the length at most 2.2 times the time, i.e. linear). The
// adversarial texts keep partial matches alive over the whole command, which is where a
// backtracking matcher, or one restarting at every position, turns quadratic.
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

void BM_AllPatternsAdversarial(benchmark::State &state) {
    const std::string command =
        repeated(kAdversarial[state.range(1)], static_cast<std::size_t>(state.range(0)));
    threat_patterns::matches("warm up");
    egress::warning("warm up");
    for (auto _ : state) {
        benchmark::DoNotOptimize(threat_patterns::matches(command));
        benchmark::DoNotOptimize(egress::warning(command));
    }
    state.SetLabel(kAdversarial[state.range(1)]);
}
BENCHMARK(BM_AllPatternsAdversarial)
    ->ArgsProduct({{1 << 20, 2 << 20}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
