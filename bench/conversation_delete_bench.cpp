// Deleting a long conversation: 40,000 stored messages in one conversation (and 2,000 in another
// that stays), the whole delete with its search-index rows. The delete holds the write lock
// throughout, so it must stay well inside the 5 s every other writer waits (target 1 s).
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "db/database.hpp"
#include "progress/conversations.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

std::vector<db::conversations::ChatMessage> messages(const std::string &prefix, int n) {
    std::vector<db::conversations::ChatMessage> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out.push_back({prefix + std::to_string(i), i % 2 ? "assistant" : "user",
                       "message number " + std::to_string(i) + " about the film we watched", i,
                       std::nullopt, std::nullopt});
    return out;
}

void BM_DeleteLongConversation(benchmark::State &state) {
    std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    {
        auto db = db::Database::open((dir / "vuverodiv.db").string());
        const auto many = messages("m", 40'000);
        db::upsert_conversation(db, "other", "t", 1, 1, false, std::nullopt, messages("o", 2'000));
        for (auto _ : state) {
            state.PauseTiming();
            db::upsert_conversation(db, "long", "t", 1, 1, false, std::nullopt, many);
            state.ResumeTiming();
            db::delete_conversation(db, "long");
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_DeleteLongConversation)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
