// A confined shell command's start and end ("true" through bash in bwrap), in a home whose top
// holds no entries and one of 5,000: the confinement's mounts follow its lists of places, never
// what the home holds, so both cost about the same. The home is a private folder of the
// benchmark's own (HOME and the XDG folders pointed into it).
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/atomic_file.hpp"
#include "base/private_temp_dir.hpp"
#include "coach/local_tools.hpp"
#include "platform/sandbox.hpp"

namespace {

using namespace lumora;

void BM_ConfinedStart(benchmark::State &state) {
    const PrivateTempDir temp("lumora-sandbox-bench-");
    const auto home = temp.path() / "home";
    std::filesystem::create_directories(home);
    for (int i = 0; i < state.range(0); ++i)
        atomic_file::write_file(home / ("entry-" + std::to_string(i)), "x");
    ::setenv("HOME", home.c_str(), 1);
    for (const char *name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        ::unsetenv(name);
    ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
    if (!sandbox::availability().usable()) {
        state.SkipWithError("bubblewrap cannot start here");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(llm::execute_bash_cmd("true"));
}
BENCHMARK(BM_ConfinedStart)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
