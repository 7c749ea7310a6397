// The costs of the provider layer that lie on our side of a model call: building a request body
// for a long conversation, reading a streamed reply (framing, payload parsing, accumulation) as
// the network hands it over in pieces, the time from a piece's bytes leaving a loopback vendor to
// its callback, and a whole one-shot call against the same bare POST through libcurl. Text must
// reach its callback as fast as it arrives; 10,000 events within 50 ms, twice as many within 2.2
// times that; each piece within 5 ms; a call within 1.2 times the bare POST.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "support/fake_llm_server.hpp"

#include "providers/anthropic.hpp"
#include "providers/complete.hpp"
#include "providers/openai_compat.hpp"

namespace {

using namespace lumora;
using namespace lumora::llm_provider;

std::vector<llm::AgentMessage> conversation(std::size_t turns) {
    std::vector<llm::AgentMessage> out = {llm::AgentMessage::system(std::string(2000, 's'))};
    for (std::size_t i = 0; i < turns; ++i) {
        out.push_back(
            llm::AgentMessage::user("Question " + std::to_string(i) + std::string(300, 'q')));
        out.push_back(
            {"assistant",
             std::string(600, 'a'),
             std::vector<llm::ToolCallEntry>{
                 {"call_" + std::to_string(i), "function", {"search", R"({"q":"cats"})"}}},
             {}});
        out.push_back({"tool", std::string(1500, 't'), {}, "call_" + std::to_string(i)});
    }
    return out;
}

void BM_BuildBody(benchmark::State &state) {
    const auto messages = conversation(static_cast<std::size_t>(state.range(0)));
    const bool anthropic = state.range(1) != 0;
    const ProviderConfig config{"https://x.test/v1", "model", "key",
                                anthropic ? Provider::Anthropic : Provider::OpenAi};
    CompletionOpts opts;
    opts.max_tokens = 1024;
    opts.temperature = 0.7f;
    for (auto _ : state) {
        auto body = anthropic ? anthropic::build_request(config, messages, opts, true)
                              : openai_compat::build_body(config, messages, opts, true);
        benchmark::DoNotOptimize(body.dump());
    }
}
BENCHMARK(BM_BuildBody)->Args({20, 0})->Args({20, 1})->Unit(benchmark::kMicrosecond);

// A reply of `pieces` text deltas, read in network chunks of 1400 bytes.
void BM_ReadStream(benchmark::State &state) {
    std::string wire;
    for (int i = 0; i < state.range(0); ++i)
        wire +=
            R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"word )" +
            std::to_string(i) +
            R"("},"finish_reason":null}]})"
            "\n\n";
    wire += "data: [DONE]\n\n";
    std::size_t delivered = 0;
    const std::function<void(std::string_view)> on_delta = [&](std::string_view p) {
        delivered += p.size();
    };
    for (auto _ : state) {
        openai_compat::StreamAcc acc;
        EventStream events;
        for (std::size_t at = 0; at < wire.size(); at += 1400)
            events.feed(std::string_view(wire).substr(at, 1400), [&](std::string_view payload) {
                if (payload != "[DONE]")
                    acc.push_payload(payload, on_delta);
            });
        benchmark::DoNotOptimize(acc.text.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ReadStream)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;

// Each text piece of a streamed reply, from just before the vendor writes it to `on_delta`.
void BM_PieceLatency(benchmark::State &state) {
    test::FakeLlmServer vendor;
    const ProviderConfig config{vendor.base_url(), "gpt-4o", "sk", Provider::OpenAi};
    const std::vector<llm::AgentMessage> ask = {llm::AgentMessage::user("hi")};
    CompletionOpts opts;
    opts.max_tokens = 64;
    constexpr std::size_t kPieces = 40;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kPieces; ++i)
        texts.push_back("word" + std::to_string(i) + " ");
    std::vector<double> latencies_us;
    for (auto _ : state) {
        std::mutex mu;
        std::vector<Clock::time_point> written(kPieces + 2);
        auto reply = test::llm_reply::openai_stream(texts, "stop", std::chrono::milliseconds(5));
        reply.before_write = [&](std::size_t i) {
            std::lock_guard lock(mu);
            written[i] = Clock::now();
        };
        vendor.push(reply);
        std::size_t seen = 0;
        complete_stream(config, ask, opts, nullptr, [&](std::string_view) {
            const auto now = Clock::now();
            std::lock_guard lock(mu);
            latencies_us.push_back(
                std::chrono::duration<double, std::micro>(now - written[seen++]).count());
        });
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    state.counters["max_us"] = latencies_us.back();
}
BENCHMARK(BM_PieceLatency)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// From raising the cancel flag to the return of a streamed call whose vendor has gone silent
// (within 200 ms).
void BM_CancelLatency(benchmark::State &state) {
    const std::vector<llm::AgentMessage> ask = {llm::AgentMessage::user("hi")};
    CompletionOpts opts;
    opts.max_tokens = 64;
    double worst_ms = 0;
    for (auto _ : state) {
        // A vendor each time: a stalled answer holds one of its threads until it stops.
        test::FakeLlmServer vendor;
        const ProviderConfig config{vendor.base_url(), "gpt-4o", "sk", Provider::OpenAi};
        auto reply = test::llm_reply::openai_stream({"Hello"}, std::nullopt);
        reply.pieces.pop_back();
        reply.stall = test::LlmReply::Stall::AfterPieces;
        vendor.push(reply);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        Clock::time_point raised;
        std::thread raiser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            raised = Clock::now();
            cancel->store(true);
        });
        complete_stream(config, ask, opts, cancel, [](std::string_view) {});
        const auto ended = Clock::now();
        raiser.join();
        const double ms = std::chrono::duration<double, std::milli>(ended - raised).count();
        worst_ms = std::max(worst_ms, ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_CancelLatency)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The one-shot call against an instant loopback answer, and the same POST through bare libcurl
// (a new handle each time, as each call makes a new client): the layer's own cost. The answer
// goes out uncompressed, or the vendor's compression would take most of the time of both.
void plain_echo(test::FakeLlmServer &vendor) {
    vendor.set_fallback([](const test::SeenRequest &req) {
        auto reply = test::FakeLlmServer::echo(req);
        reply.content_type = "application/octet-stream";
        return reply;
    });
}

// The vendor, the one-shot call's request, and the same request as the bare POST sends it.
struct OneShotCall {
    test::FakeLlmServer vendor;
    ProviderConfig config;
    std::vector<llm::AgentMessage> ask = {llm::AgentMessage::user("hello")};
    CompletionOpts opts;
    std::string url, body;

    OneShotCall() : config{vendor.base_url(), "gpt-4o", "sk", Provider::OpenAi} {
        plain_echo(vendor);
        opts.max_tokens = 64;
        opts.timeout_secs = 30;
        url = vendor.base_url() + "/chat/completions";
        body = openai_compat::build_body(config, ask, opts, false).dump();
    }
    std::optional<std::string> complete_once() const { return complete(config, ask, opts).content; }
};

void BM_CompleteOneShot(benchmark::State &state) {
    const OneShotCall call;
    for (auto _ : state)
        benchmark::DoNotOptimize(call.complete_once());
}
BENCHMARK(BM_CompleteOneShot)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::size_t collect(char *data, std::size_t size, std::size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// One POST through bare libcurl, with the headers and body the layer sends.
std::string bare_post(const std::string &url, const std::string &body) {
    CURL *c = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer sk");
    std::string answer;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return answer;
}

void BM_BareCurlPost(benchmark::State &state) {
    const OneShotCall call;
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_post(call.url, call.body));
}
BENCHMARK(BM_BareCurlPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The two above alternated in one run against one vendor, so both sides see the same load and
// the same caches: "ratio" is the one-shot call's time over the bare POST's (the manual time is
// the one-shot call's).
void BM_OneShotAgainstBarePost(benchmark::State &state) {
    const OneShotCall call;
    call.complete_once();
    bare_post(call.url, call.body);
    double call_us = 0, bare_us = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(call.complete_once());
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(bare_post(call.url, call.body));
        auto t2 = Clock::now();
        const double one = std::chrono::duration<double, std::micro>(t1 - t0).count();
        call_us += one;
        bare_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
        state.SetIterationTime(one / 1e6);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["one_shot_us"] = call_us / n;
    state.counters["bare_post_us"] = bare_us / n;
    state.counters["ratio"] = call_us / bare_us;
}
BENCHMARK(BM_OneShotAgainstBarePost)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
