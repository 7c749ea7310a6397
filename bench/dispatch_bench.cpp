// Dispatch overhead through the command registry: from the call to its answer, for a command that
// does nothing. The asynchronous kind includes the hop to a worker of the asynchronous pool.
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "commands/registry.hpp"
#include "host/headless.hpp"

namespace {

using namespace lumora;

void noop() {}

struct Fixture {
    host::PrintingEventSink events{stderr};
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    commands::Registry registry{app,
                                {
                                    {"noop_async", commands::CommandKind::Async,
                                     commands::FailureType::None, commands::handler(&noop)},
                                    {"noop_sync", commands::CommandKind::Sync,
                                     commands::FailureType::None, commands::handler(&noop)},
                                }};
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Waits for the answer with a future, as a host thread that blocks would.
void BM_AsyncNoopCallToAnswer(benchmark::State &state) {
    auto &f = fixture();
    for (auto _ : state) {
        std::promise<void> answered;
        auto done = answered.get_future();
        f.registry.dispatch_or_reject(commands::Call{"noop_async", nlohmann::json::object(),
                                                     [&answered](commands::Outcome o) {
                                                         benchmark::DoNotOptimize(o);
                                                         answered.set_value();
                                                     }});
        done.wait();
    }
}
BENCHMARK(BM_AsyncNoopCallToAnswer)->UseRealTime();

// Waits by spinning: the registry's own cost plus the pool hop, without a sleeping waiter.
void BM_AsyncNoopCallToAnswerSpin(benchmark::State &state) {
    auto &f = fixture();
    std::atomic<bool> answered{false};
    for (auto _ : state) {
        answered.store(false, std::memory_order_relaxed);
        f.registry.dispatch_or_reject(
            commands::Call{"noop_async", nlohmann::json::object(), [&answered](commands::Outcome) {
                               answered.store(true, std::memory_order_release);
                           }});
        while (!answered.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
}
BENCHMARK(BM_AsyncNoopCallToAnswerSpin)->UseRealTime();

// The synchronous kind answers before dispatch returns.
void BM_SyncNoopCallToAnswer(benchmark::State &state) {
    auto &f = fixture();
    for (auto _ : state) {
        bool answered = false;
        f.registry.dispatch_or_reject(
            commands::Call{"noop_sync", nlohmann::json::object(),
                           [&answered](commands::Outcome) { answered = true; }});
        benchmark::DoNotOptimize(answered);
    }
}
BENCHMARK(BM_SyncNoopCallToAnswer);

} // namespace
