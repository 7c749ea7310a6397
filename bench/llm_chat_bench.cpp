// The local model server and the streamed chat, against the tests' fakes.
//
// BM_CommandsWhileServerStarts: `llm_start_server` waits for a fake `llama-server` that answers
// "/health" with 503 for 1.5 s; meanwhile other commands are asked again and again. The slowest
// answers are the counters "max_streak_status_ms" and "max_check_status_ms" (target under 50 ms).
// BM_ChunkLatency: `llm_chat_stream` against the loopback model vendor writing 50 pieces 20 ms
// apart; for each piece, the time from just before the vendor writes it to the "chunk" payload
// being emitted. Counters "median_chunk_ms" and "max_chunk_ms" (target under 10 ms each).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/app.hpp"
#include "base/paths.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "connectors/skills/skills.hpp"
#include "db/database.hpp"
#include "host/headless.hpp"
#include "main/command_table.hpp"
#include "providers/config.hpp"
#include "providers/llm/local_server.hpp"
#include "support/fake_llama_server.hpp"
#include "support/fake_llm_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

// Runs commands through the command table against a fake server program and a fake vendor, and
// measures what their caller waits for. Program holds the state the commands need, and its call
// method turns a dispatched command into a blocking one. The first benchmark starts the server
// from a second thread and keeps asking quick commands from its own. The second streams a reply
// and pairs, by index, the moment each piece is written with the moment ChunkClock saw it emitted.
// Both moments come from the same steady clock, so they can be subtracted.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Records when each "chunk" payload of any stream is emitted.
class ChunkClock final : public EventSink {
  public:
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Payloads of other types are dropped, so the times line up with the text
        // pieces.
        if (name.rfind("llm-stream-", 0) != 0 || payload.value("type", "") != "chunk")
            return;
        std::lock_guard lock(mu_);
        // The clock is read under the lock, so the times are stored in ascending order.
        times_.push_back(Clock::now());
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard lock(mu_);
        return times_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        times_.clear();
    }

  private:
    std::mutex mu_;
    std::vector<Clock::time_point> times_;
};

// A temporary home with the shared command state and the local model server's state.
struct Program {
    // Members are built in this order and destroyed in reverse: the home comes first because the
    // paths below depend on it, and the app comes after the sink, dialogs and window it is given.
    test::TempHome home;
    ChunkClock events;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    llm::LlmState *server = nullptr;
    // Optional, so that it can be built after the states are in place and taken down before them.
    std::optional<commands::Registry> registry;

    Program() {
        // The directory has to exist before the database file can be created in it.
        fs::create_directories(paths::app_data_dir());
        auto db = db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
        app.states().manage(std::make_shared<commands::AppState>(std::move(db)));
        llm::LlmState::Options o;
        o.port = static_cast<std::uint16_t>(test::free_port());
        o.log_file = home.path() / "llama.log";
        // Well above the 1.5 s the fake server spends loading, so the start does not time out. At
        // one poll every 50 ms, that is about 30 polls before it is ready.
        o.startup_wait = std::chrono::seconds(20);
        o.poll_interval = std::chrono::milliseconds(50);
        server = &app.states().manage(std::make_shared<llm::LlmState>(o));
        app.states().manage(std::make_shared<skills::SkillsState>(home.path() / "skills",
                                                                  std::nullopt, std::nullopt));
        registry.emplace(app, main::command_table());
    }
    ~Program() {
        // The registry goes before the states its commands work on.
        registry.reset();
        app.states().clear();
    }
    commands::Outcome call(const std::string &name,
                           nlohmann::json args = nlohmann::json::object()) {
        // The callback holds a reference to this local promise; waiting for the answer below keeps
        // it valid.
        std::promise<commands::Outcome> done;
        auto answer = done.get_future();
        registry->dispatch_or_reject(commands::Call{
            name, std::move(args), [&done](commands::Outcome o) { done.set_value(std::move(o)); }});
        return answer.get();
    }
};

void select(const std::string &provider, std::optional<std::string> model) {
    llm_provider::config::ActiveSelection s;
    s.provider = provider;
    s.model_id = std::move(model);
    llm_provider::config::save_active_selection(s);
}

void BM_CommandsWhileServerStarts(benchmark::State &state) {
    // The fake and its environment settings are declared outside the loop, so they are in place
    // before a Program starts the server and outlast each one.
    test::FakeLlamaServer fake;
    test::ScopedEnv bin(std::string(llm::kLlamaServerBinEnv), fake.path().string());
    test::ScopedEnv args("FAKE_LLAMA_ARGS", fake.args_file().string());
    test::ScopedEnv health("FAKE_LLAMA_HEALTH", "loading:1500");
    double max_streak = 0, max_check = 0;
    std::size_t answers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Program p;
        const auto model = p.home.path() / "Qwen3-4B.gguf";
        // Four letters are enough of a model file for llm_switch_model to accept it. The model
        // must be chosen before the server is started.
        test::write_file(model, "GGUF");
        if (!p.call("llm_switch_model", {{"modelPath", model.string()}}).ok)
            state.SkipWithError("llm_switch_model failed");
        state.ResumeTiming();
        // The start blocks until the server is ready, so it needs its own thread. A deferred task
        // would never become ready and the loop would not end.
        auto start = std::async(std::launch::async, [&] { return p.call("llm_start_server"); });
        while (start.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            auto t = Clock::now();
            if (!p.call("streak_status").ok)
                state.SkipWithError("streak_status failed");
            max_streak = std::max(max_streak, ms_since(t));
            // The clock starts again here, so the second command's time does not include the
            // first's.
            t = Clock::now();
            p.call("llm_check_status");
            max_check = std::max(max_check, ms_since(t));
            ++answers;
        }
        if (!start.get().ok)
            state.SkipWithError("llm_start_server failed");
        state.PauseTiming();
        // The server is stopped while its Program still exists, and outside the timed part.
        p.call("llm_stop_server");
        state.ResumeTiming();
    }
    // The maxima run over all three iterations, not the last one alone.
    state.counters["max_streak_status_ms"] = max_streak;
    state.counters["max_check_status_ms"] = max_check;
    state.counters["answers"] = static_cast<double>(answers);
}
BENCHMARK(BM_CommandsWhileServerStarts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChunkLatency(benchmark::State &state) {
    // At 20 ms apart, 50 pieces take about a second per round; that spacing is not part of the
    // latencies.
    constexpr std::size_t kPieces = 50;
    Program p;
    test::MemoryKeychain keychain;
    test::FakeLlmServer vendor;
    // The keychain, the vendor and its address are set up before the selection and key are saved
    // and before a chat is sent.
    test::ScopedBaseUrl openai(llm_provider::Provider::OpenAi, vendor.base_url());
    select("openai", "gpt-4o");
    llm_provider::config::set_provider_key("provider_key_openai", "sk-test");
    std::vector<double> latencies;
    int round = 0;
    for (auto _ : state) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < kPieces; ++i)
            texts.push_back("piece " + std::to_string(i) + " ");
        auto reply = test::llm_reply::openai_stream(texts, "stop", std::chrono::milliseconds(20));
        // Sized by the reply and not by kPieces, because before_write is called with an index into
        // the reply's pieces, which may include more than the texts.
        std::vector<Clock::time_point> written(reply.pieces.size());
        std::mutex mu;
        reply.before_write = [&](std::size_t i) {
            // The vendor writes while this thread is blocked in the call, so the times are shared
            // between threads and need the lock.
            std::lock_guard lock(mu);
            written[i] = Clock::now();
        };
        vendor.push(std::move(reply));
        // Times left from the round before would shift the pairing by index.
        p.events.clear();
        const nlohmann::json messages =
            nlohmann::json::array({{{"role", "system"}, {"content", "Be brief."}},
                                   {{"role", "user"}, {"content", "hi"}}});
        // The counter gives each round its own request id: b0, b1 and so on.
        const auto out = p.call("llm_chat_stream", {{"requestId", "b" + std::to_string(round++)},
                                                    {"messages", messages}});
        if (!out.ok) {
            state.SkipWithError(("llm_chat_stream failed: " + out.value.dump()).c_str());
            break;
        }
        const auto chunks = p.events.times();
        // The pairing below holds only if each piece gave one chunk. With fewer, chunks[i] would
        // read past the end; with more, pieces would be matched with the wrong chunk.
        if (chunks.size() != kPieces) {
            state.SkipWithError("one chunk per piece expected");
            break;
        }
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < kPieces; ++i)
            latencies.push_back(
                std::chrono::duration<double, std::milli>(chunks[i] - written[i]).count());
    }
    // A failure in the first round leaves the list empty, and back() needs at least one element.
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // Five full rounds give 250 latencies, so index 125 is taken, the upper of the two middle
        // values.
        state.counters["median_chunk_ms"] = latencies[latencies.size() / 2];
        state.counters["max_chunk_ms"] = latencies.back();
    }
}
BENCHMARK(BM_ChunkLatency)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
