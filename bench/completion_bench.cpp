// The costs of the provider layer that lie on our side of a model call: building a request body
// for a long conversation, and reading a streamed reply (framing, payload parsing, accumulation)
// as the network hands it over in pieces. Text must reach its callback as fast as it arrives.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "llm_provider/anthropic.hpp"
#include "llm_provider/complete.hpp"
#include "llm_provider/openai_compat.hpp"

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
BENCHMARK(BM_ReadStream)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace
