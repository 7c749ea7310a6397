// Ordinary memory searches through lumora-cli, many at once, each of which must end: the program's
// exit once stopped for good about once in 160 calls on a loaded machine, after printing its
// answer. BM_MemorySearchExits runs LUMORA_BENCH_EXIT_CALLS calls (default 500),
// LUMORA_BENCH_EXIT_PARALLEL at a time (default 10), each in its own home holding the tests'
// stand-in embedding model and a memory store, so every call loads the model and embeds its query.
// A call still running a minute after it started is counted as hung and killed.
//
// Counters: calls, exited (ended on their own with status 0), hung, failed (ended otherwise), and
// the slowest call's seconds.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "platform/process.hpp"
#include "support/memory_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

const fs::path kFixtures = LUMORA_TEXT_FIXTURES;
constexpr auto kHung = std::chrono::seconds(60);

std::size_t env_size(const char *name, std::size_t fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

fs::path lumora_cli() { return paths::executable_dir().parent_path() / "lumora-cli"; }

// One home per slot: the multilingual stand-in model and a memory store of one line.
fs::path make_home(const fs::path &root, std::size_t slot) {
    const fs::path home = root / fmt::format("slot-{}", slot);
    const fs::path data = home / "data" / "com.lumora";
    test::place_memory_of_another_model(data, kFixtures / "text.onnx",
                                        kFixtures / "wordpiece" / "tokenizer.json");
    return home;
}

std::vector<std::pair<std::string, std::string>> home_env(const fs::path &home) {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()}};
}

struct Call {
    std::unique_ptr<process::Child> child;
    Clock::time_point started;
};

void BM_MemorySearchExits(benchmark::State &state) {
    const std::size_t total = env_size("LUMORA_BENCH_EXIT_CALLS", 500);
    const std::size_t parallel = env_size("LUMORA_BENCH_EXIT_PARALLEL", 10);
    const fs::path root = fs::temp_directory_path() / fmt::format("lumora-exit-{}", ::getpid());
    std::vector<fs::path> homes;
    for (std::size_t i = 0; i < parallel; ++i)
        homes.push_back(make_home(root, i));
    const std::string args = R"({"query":"the cat went home"})";
    std::size_t exited = 0, hung = 0, failed = 0;
    double slowest = 0;
    for (auto _ : state) {
        std::vector<Call> slots(parallel);
        std::size_t started = 0, finished = 0;
        while (finished < total) {
            for (std::size_t i = 0; i < parallel; ++i) {
                auto &call = slots[i];
                if (call.child) {
                    const auto status = call.child->try_wait();
                    const auto age = Clock::now() - call.started;
                    if (!status && age < kHung)
                        continue;
                    if (!status) {
                        call.child->kill_and_reap();
                        ++hung;
                    } else if (status->success()) {
                        ++exited;
                    } else {
                        ++failed;
                    }
                    slowest = std::max(slowest, std::chrono::duration<double>(age).count());
                    call.child.reset();
                    ++finished;
                }
                if (started < total) {
                    call.child = process::Child::spawn(lumora_cli().string(),
                                                       {"invoke", "memory_search", args},
                                                       {.in = process::Stdio::null,
                                                        .out = process::Stdio::null,
                                                        .err = process::Stdio::null,
                                                        .set_env = home_env(homes[i])});
                    call.started = Clock::now();
                    ++started;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    state.counters["calls"] = static_cast<double>(total);
    state.counters["exited"] = static_cast<double>(exited);
    state.counters["hung"] = static_cast<double>(hung);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["slowest_s"] = slowest;
}
BENCHMARK(BM_MemorySearchExits)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
