// Example batches against a loopback vendor. With instant answers, 100 cards' bookkeeping and
// events (queue reads and removals, progress records, one event per card and one per drain) must
// take under 2 s in all. With answers that take 200 ms, 20 cards through the two-wide worker must
// take between 0.45 and 0.6 of the time the same number of cards take one at a time.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/card_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

#include "base/paths.hpp"
#include "db/database.hpp"
#include "providers/config.hpp"
#include "words/example_batch.hpp"

namespace {

using namespace lumora;
using namespace std::chrono_literals;
namespace batch = vocabulary::example_batch;
using Clock = std::chrono::steady_clock;

struct Env {
    test::TempHome home;
    test::MemoryKeychain keychain;
    test::FakeLlmServer vendor;
    test::ScopedBaseUrl url{llm_provider::Provider::OpenAi, vendor.base_url()};
    test::RecordingApp app;
    std::optional<db::Database> db;
    batch::Registry registry;
    std::int64_t video = 0;

    explicit Env(std::chrono::milliseconds delay) {
        llm_provider::config::ActiveSelection s;
        s.provider = "openai";
        s.model_id = "gpt-4o";
        llm_provider::config::save_active_selection(s);
        llm_provider::config::set_provider_key("provider_key_openai", "sk-bench");
        // The delay is spent on the connection's thread: the vendor picks replies under a lock.
        vendor.set_fallback([delay](const test::SeenRequest &) {
            auto r = test::llm_reply::openai_text("A fresh example sentence.");
            if (delay.count() > 0) {
                r.pieces = {r.body};
                r.before_write = [delay](std::size_t) { std::this_thread::sleep_for(delay); };
            }
            return r;
        });
        std::filesystem::create_directories(paths::app_data_dir());
        db.emplace(db::Database::open((paths::app_data_dir() / "bench.db").string()));
        video = test::add_video(*db, "/media/bench.mp4");
    }
    ~Env() { batch::wait_idle(60s); }

    std::vector<std::string> cards(std::size_t n, const std::string &prefix) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < n; ++i)
            ids.push_back(test::store(*db, test::new_card(video, prefix + std::to_string(i),
                                                          static_cast<std::int64_t>(i))));
        return ids;
    }
    std::size_t events() {
        std::size_t n = 0;
        for (const auto &[name, payload] : app.events.events())
            n += name == batch::kProgressEvent;
        return n;
    }
    // Runs the ids through a worker and answers the seconds until its last event.
    double run_batch(const std::vector<std::string> &ids) {
        const auto before = events();
        const auto start = Clock::now();
        const auto outcome = batch::enqueue_and_claim(registry, *db, video, ids, 1);
        batch::spawn_worker(app.app, registry, *db, video, *outcome.claim_id, 0.6f);
        app.events.wait_until(
            [&](const auto &all) {
                return all.size() > before && all.back().second["running"] == false;
            },
            120s);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

void BM_BatchBookkeeping(benchmark::State &state) {
    Env env(0ms);
    const auto ids = env.cards(100, "word");
    double seconds = 0;
    for (auto _ : state)
        seconds = env.run_batch(ids);
    const auto p = batch::read_progress(env.registry, env.video);
    state.counters["seconds"] = seconds;
    state.counters["events"] = static_cast<double>(env.events());
    state.counters["done"] = p ? p->done : 0;
    if (seconds >= 2.0 || env.events() != 102)
        state.SkipWithError("over 2 s, or not one event per card and per drain");
}
BENCHMARK(BM_BatchBookkeeping)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TwoWidePipeline(benchmark::State &state) {
    Env env(200ms);
    const auto serial_ids = env.cards(20, "serial");
    const auto batch_ids = env.cards(20, "batch");
    double serial = 0, wide = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto &id : serial_ids)
            vocabulary::generate_example_for_card(*env.db, id, 0.6f);
        serial = std::chrono::duration<double>(Clock::now() - start).count();
        wide = env.run_batch(batch_ids);
    }
    state.counters["serial_s"] = serial;
    state.counters["batch_s"] = wide;
    state.counters["ratio"] = wide / serial;
    if (wide / serial < 0.45 || wide / serial > 0.6)
        state.SkipWithError("the batch is not about twice as fast as one card at a time");
}
BENCHMARK(BM_TwoWidePipeline)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
