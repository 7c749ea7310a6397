// The lexical-diversity figures and batch.
//
// BM_ComputeAllMetrics/N: `compute_all_metrics` over N tokens of generated English, words drawn
// from the Debian word list /usr/share/dict/american-english (package wamerican) when it is
// installed, else from made-up words of a few syllables; a sentence ends every 12 words (targets:
// under 1.5 s for 1,000,000 tokens, at most 2.2 times that for 2,000,000).
// BM_StreakStatusDuringBatch: `lang_run_batch` of 50 new sources against a year of 300 processed
// ones, run through the command table; `streak_status` is asked again and again while it runs,
// and the slowest answer is the counter "max_streak_ms" (target under 100 ms).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "db/database.hpp"
#include "host/headless.hpp"
#include "main/command_table.hpp"
#include "progress/language/metrics.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

// Times the lexical metrics on one long string, and the wait for a quick command while a batch
// command works. The word list feeds english_text, which the first benchmark uses directly and the
// second through Library, a temporary database whose subtitles are cut from such text. The
// generators have fixed seeds, so a given build and word list produce the same text in each run.
// In the second benchmark one thread waits for the batch while the benchmark thread keeps asking,
// both through the same registry and application state.
std::vector<std::string> dictionary_words() {
    std::vector<std::string> words;
    std::ifstream in("/usr/share/dict/american-english");
    // Entries with capitals, apostrophes or accents are left out. A word that the metrics split in
    // two would upset the exact token count checked in BM_ComputeAllMetrics.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() &&
            std::all_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            words.push_back(line);
    if (!words.empty())
        return words;
    // No word list installed: 30,000 words of two to four syllables.
    const char *onsets[] = {"b", "c", "d", "f", "g", "h", "l",  "m",
                            "n", "p", "r", "s", "t", "v", "st", "tr"};
    const char *vowels[] = {"a", "e", "i", "o", "u", "ea", "ou"};
    std::mt19937 rng(7);
    // Duplicates are not removed, so the list may hold fewer than 30,000 distinct words.
    while (words.size() < 30'000) {
        std::string w;
        const int syllables = 2 + static_cast<int>(rng() % 3);
        for (int s = 0; s < syllables; ++s)
            w += std::string(onsets[rng() % 16]) + vowels[rng() % 7];
        words.push_back(w);
    }
    return words;
}

std::string english_text(std::size_t tokens, unsigned seed) {
    // The list is read once per process and shared by later calls, so only the first call pays for
    // it.
    static const auto words = dictionary_words();
    std::mt19937 rng(seed);
    // Word ranks roughly as in speech: a few frequent words and a long tail.
    std::vector<double> weights(words.size());
    // The weight falls with the position in the list: the first word is drawn twice as often as
    // the second and 100 times as often as the hundredth.
    for (std::size_t i = 0; i < weights.size(); ++i)
        weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<std::size_t> rank(weights.begin(), weights.end());
    std::string text;
    // Nine characters a token is an estimate; longer text only costs a reallocation.
    text.reserve(tokens * 9);
    for (std::size_t i = 0; i < tokens; ++i) {
        // No separator precedes word 0. Word 12 is the first to follow a period, so the first
        // sentence holds words 0 to 11.
        if (i)
            text += (i % 12 == 0) ? ". " : " ";
        text += words[rank(rng)];
    }
    text += '.';
    return text;
}

void BM_ComputeAllMetrics(benchmark::State &state) {
    const auto text = english_text(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        auto m = language::metrics::compute_all_metrics(text);
        benchmark::DoNotOptimize(m);
        // A different count would mean that the time belongs to another amount of work than the
        // benchmark's argument says.
        if (m.tokens != static_cast<std::size_t>(state.range(0)))
            state.SkipWithError("wrong token count");
    }
}
BENCHMARK(BM_ComputeAllMetrics)
    ->Arg(1'000'000)
    ->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

struct Library {
    fs::path dir;
    std::optional<db::Database> db;

    Library() {
        std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable string.
        dir = ::mkdtemp(tmpl.data());
        db.emplace(db::Database::open((dir / "vuverodiv.db").string()));
        auto conn = db->locked_conn();
        // One transaction covers the whole fill, so the 35,000 cues are committed once and not one
        // by one.
        db::Transaction tx(*conn, "BEGIN IMMEDIATE");
        conn->execute_batch("INSERT INTO speakers (id, name) VALUES ('A', 'A')");
        // 350 videos of about 1,500 words in 100 cues each, one a day from 2024-01-01.
        for (int v = 1; v <= 350; ++v) {
            // The day of the month wraps at 28, which keeps the date valid in February too. v = 1
            // gives 2024-01-01, v = 29 gives 2024-01-01 again, v = 32 gives 2024-02-04 and v = 350
            // gives 2024-12-14.
            const int day = (v - 1) % 366;
            const std::string created =
                fmt::format("2024-{:02}-{:02} 12:00:00", 1 + day / 31 % 12, 1 + day % 28);
            conn->execute("INSERT INTO videos (id, path, created_at) VALUES (?1, ?2, ?3)", v,
                          fmt::format("/v/{}.mp4", v), created);
            conn->execute("INSERT INTO media_entities (id, speaker_id, video_id, name) VALUES "
                          "(?1, 'A', ?2, 'A')",
                          fmt::format("e{}", v), v);
            auto cue = conn->prepare("INSERT INTO subtitles (video_id, start_time, end_time, text, "
                                     "entity_id) VALUES (?1, ?2, ?2 + 1, ?3, ?4)");
            const std::string text = english_text(1'500, static_cast<unsigned>(v));
            for (int c = 0; c < 100; ++c) {
                // The statement is used again for each cue and must be reset before new values are
                // bound.
                cue.reset();
                // The text is cut by characters, not words, so a word may be split between two
                // cues. With 9,050 characters each piece has 90; piece 1 starts at 90 and piece 2
                // at 181.
                cue.bind_all(v, c * 2.0, text.substr(text.size() * c / 100, text.size() / 100),
                             fmt::format("e{}", v));
                cue.run();
            }
            // The first 300 are processed already; the rest wait.
            conn->execute("INSERT INTO language_sources (speaker_id, video_id, speech_date, "
                          "is_processed, is_dirty, added_at) VALUES ('A', ?1, ?2, ?3, ?4, 0)",
                          v, created.substr(0, 10), v <= 300 ? 1 : 0, v <= 300 ? 0 : 1);
        }
        tx.commit();
    }
    ~Library() {
        db.reset();
        std::error_code ec;
        // The overload with an error code does not throw when a file cannot be removed, which
        // matters in a destructor.
        fs::remove_all(dir, ec);
    }
};

// Turns the callback of a dispatched command into a blocking call. The callback refers to the
// local promise, which stays alive because the function does not return before the answer is
// there. Each call has its own promise, so two threads may wait at the same time.
commands::Outcome call(commands::Registry &registry, const std::string &name) {
    std::promise<commands::Outcome> done;
    auto answer = done.get_future();
    registry.dispatch_or_reject(
        commands::Call{name, nlohmann::json::object(),
                       [&done](commands::Outcome o) { done.set_value(std::move(o)); }});
    return answer.get();
}

void BM_StreakStatusDuringBatch(benchmark::State &state) {
    host::PrintingEventSink events{stderr};
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    double max_ms = 0, batch_ms = 0;
    std::size_t answers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Library lib;
        app.states().manage(std::make_shared<commands::AppState>(*lib.db));
        commands::Registry registry(app, main::command_table());
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        // The launch policy must be async: a deferred task would never report ready to wait_for,
        // and the loop below would not end.
        auto batch =
            std::async(std::launch::async, [&] { return call(registry, "lang_run_batch"); });
        // The 10 ms wait both checks for the end of the batch and spaces the questions.
        while (batch.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            const auto t = std::chrono::steady_clock::now();
            if (!call(registry, "streak_status").ok)
                state.SkipWithError("streak_status failed");
            max_ms = std::max(max_ms, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - t)
                                          .count());
            ++answers;
        }
        if (!batch.get().ok)
            state.SkipWithError("lang_run_batch failed");
        // Taken after the loop has noticed the end, so a question still being answered when the
        // batch finished is included.
        batch_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        state.PauseTiming();
        // The managed AppState was made from the library's database; it is let go before Library
        // closes its own and deletes the directory.
        app.states().clear();
        state.ResumeTiming();
    }
    state.counters["max_streak_ms"] = max_ms;
    state.counters["batch_ms"] = batch_ms;
    // Shows how many samples the maximum rests on. A batch that ends within the first 10 ms gives
    // 0 answers and a maximum of 0.
    state.counters["streak_answers"] = static_cast<double>(answers);
}
BENCHMARK(BM_StreakStatusDuringBatch)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
