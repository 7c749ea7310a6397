// A connector tool call end to end, from McpState::call to the rendered text, against the
// scripted stdio tool server, which answers at once. Target: under 2 ms a call.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "connectors/mcp/state.hpp"

namespace {
namespace fs = std::filesystem;
using lumora::mcp::state::McpState;
using namespace lumora::mcp;

void BM_ConnectorCall(benchmark::State &bench) {
    const fs::path dir =
        fs::temp_directory_path() / ("lumora-mcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "script.json") << R"({"pages": [[{"name": "echo"}]]})";
    McpState state(dir / "connectors");
    state.with_store([&](store::Store &s) {
        s.configurations.push_back(
            {"bench",
             "Bench",
             {store::StdioTransport{
                 "/usr/bin/python3",
                 {"-u", std::string(LUMORA_SOURCE_DIR) + "/tests/support/fake_mcp_tools.py",
                  (dir / "script.json").string()},
                 {}}},
             std::nullopt});
        s.states["bench"].enabled = true;
    });
    state.refresh("bench"); // connected and listed before the clock runs
    const nlohmann::json args = {{"text", "hello"}};
    for (auto _ : bench)
        benchmark::DoNotOptimize(state.call("mcp__bench__echo", args));
    state.shutdown();
    fs::remove_all(dir);
}
BENCHMARK(BM_ConnectorCall)->Unit(benchmark::kMillisecond);

} // namespace
