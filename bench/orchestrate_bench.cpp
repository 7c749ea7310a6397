// The coach's loop on its own: a whole 16-round turn against an instant scripted provider whose
// every round asks for three tool calls answered at once, so what is measured is the loop's own
// work (budget, compaction, review, gate, recording, step reports). Target: under 50 ms a turn.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/private_temp_dir.hpp"
#include "coach/orchestrate.hpp"

namespace {

using namespace lumora;

// Swallows the step reports: the loop still makes them, but what a receiver would do with them is
// not measured.
class Quiet final : public EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json &) override {}
};

void BM_SixteenRoundTurn(benchmark::State &state) {
    // Declared first and so destroyed last, after the database that lies in its folder.
    const PrivateTempDir temp("lumora-orchestrate-bench-");
    const auto &dir = temp.path();
    auto db = db::Database::open((dir / "t.db").string());
    skills::SkillsState skills{dir / "skills", dir / "builtin", std::nullopt};
    Quiet events;
    auto permissions = tool_permissions::PermissionStore::load(dir);
    // The services left null or empty are not called for by the script, which asks for
    // read_tool_result and nothing else.
    const llm::OrchestrateContext ctx{.db = db,
                                      .skills = skills,
                                      .events = events,
                                      .memory = nullptr,
                                      .session = nullptr,
                                      .search = {},
                                      .player_ack_wait = llm::kPlayerAckWait,
                                      .web = {},
                                      .bash = {},
                                      .connectors = nullptr,
                                      .check_skill = {},
                                      .stop = {}};
    // The scripted provider ignores its config argument, so its replies do not depend on a server
    // at this address.
    const llm_provider::ProviderConfig config{"http://127.0.0.1:9", "gpt-4.1", "sk",
                                              llm_provider::Provider::OpenAi};
    const nlohmann::json tools = nlohmann::json::array(
        {{{"type", "function"}, {"function", {{"name", "read_tool_result"}}}}});
    std::size_t round = 0;
    // Each reply asks for more tools and none is a final answer, so the turn runs until the loop's
    // own round limit ends it: 16 rounds of three calls, 48 in all. The round counter is captured
    // by reference, which lets the benchmark reset it.
    const llm::CompleteFn instant = [&](const llm_provider::ProviderConfig &,
                                        const std::vector<llm::AgentMessage> &,
                                        const llm_provider::CompletionOpts &) {
        llm_provider::CompletionResult r;
        r.finish_reason = "tool_calls";
        r.content = "Step " + std::to_string(round);
        for (int i = 0; i < 3; ++i) {
            // Keeps the calls of a turn apart. In round 2 the second call is "c2-1" and asks for
            // the result "r2-1", so no call repeats an earlier one's arguments.
            const auto id = std::to_string(round) + "-" + std::to_string(i);
            r.tool_calls.push_back(
                {"c" + id, "function", {"read_tool_result", R"({"id":"r)" + id + R"("})"}});
        }
        // Raised only after the three calls are built, as they share the number of their round.
        ++round;
        return r;
    };
    for (auto _ : state) {
        // Starts each turn at the same number, so that all passes get the same replies with the
        // same ids.
        round = 0;
        auto out = llm::orchestrate_core(
            {llm::AgentMessage::system(std::string(2000, 's')), llm::AgentMessage::user("go")},
            llm::Sink::ui(), tools, ctx, *permissions, config, 0.6f, 1024, instant);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SixteenRoundTurn)->Unit(benchmark::kMillisecond);

} // namespace
