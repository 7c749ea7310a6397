// How soon the cloud voice's first audio reaches the player once a reply's first sentence is cut:
// over a loopback TLS WebSocket to a stand-in vendor that answers each sentence at once, the time
// from the sentence entering the driver's queue to its first chunk at the sink, less the vendor's
// own time between reading the sentence and writing the chunk. Target: under 5 ms.
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "support/fake_ws_server.hpp"

#include "http/client.hpp"
#include "voice/cartesia_ws/cartesia_ws.hpp"

namespace {

using namespace lumora;
using Clock = std::chrono::steady_clock;

void BM_FirstChunkAfterFirstSentence(benchmark::State &state) {
    auto &ca = test::TestCa::instance();
    if (!ca.ok()) {
        state.SkipWithError(ca.error().c_str());
        return;
    }
    http::set_trusted_ca_file(ca.ca_file());
    std::atomic<long long> vendor_ns{0};
    // The stand-in vendor's answer, its own time taken just before the chunk goes out: the write
    // (framing, encryption, the socket) is part of the delivery being measured, not vendor time.
    test::FakeWsServer vendor([&](test::FakeWsServer::Conn &c, const nlohmann::json &m) {
        const auto start = Clock::now();
        if (m.contains("cancel"))
            return;
        const std::string ctx = m.value("context_id", "");
        if (!m.value("transcript", "").empty()) {
            const std::string chunk = test::FakeWsServer::chunk(ctx, {0.5f});
            if (m.value("continue", false))
                vendor_ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                        .count();
            c.send_text(chunk);
        }
        if (!m.value("continue", true))
            c.send_text(test::FakeWsServer::done(ctx));
    });
    ::setenv("CARTESIA_BASE_URL", vendor.base_url().c_str(), 1);
    auto stream = cartesia_ws::open_stream("bench-key");
    std::atomic<bool> interrupt{false};
    double worst_ms = 0.0, total_ms = 0.0;
    int turn = 0;
    for (auto _ : state) {
        cartesia_ws::Wire wire{"v1", "en", "ctx-" + std::to_string(++turn), {}, 200};
        cartesia_ws::SentenceQueue queue;
        Clock::time_point first_chunk{};
        const auto sink = [&](std::vector<float>) {
            if (first_chunk == Clock::time_point{}) {
                first_chunk = Clock::now();
                queue.push(std::nullopt);
            }
        };
        const auto pushed = Clock::now();
        queue.push("How was your weekend?");
        cartesia_ws::drive_turn(*stream, wire, queue, interrupt, sink);
        const double ms = std::chrono::duration<double, std::milli>(first_chunk - pushed).count() -
                          static_cast<double>(vendor_ns.load()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        worst_ms = std::max(worst_ms, ms);
        total_ms += ms;
    }
    state.counters["mean_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["worst_ms"] = worst_ms;
    stream->close();
    http::set_trusted_ca_file("");
}
BENCHMARK(BM_FirstChunkAfterFirstSentence)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
