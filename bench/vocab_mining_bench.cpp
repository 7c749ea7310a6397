// Word lists against the dictionary and cards made in bulk.
// "CefrLookup": lookup_cefr_with_pos for 1,000 distinct words of the shipped dictionary file
// (opened for the call, as the command does). Target: under 100 ms, and at most a fifth of
// "OneQueryPerWord", the same file read with one statement per word.
// "BulkAdd": vocab_add_cards_bulk's routine with 500 lemmas on a two-hour video (1,800 cues of
// ten tokens each). Target: under 1 s.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "base/paths.hpp"
#include "commands/words/notes_vocab.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "library/videos.hpp"
#include "words/dict_setup.hpp"
#include "words/mining.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

// A temporary home holding the shipped dictionary where the program looks for it.
struct Home {
    fs::path dir;
    Home() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string and
        // not a literal.
        std::string tmpl = (fs::temp_directory_path() / "lumora-mining-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        fs::create_directories(paths::app_data_dir());
        vocabulary::dict_setup::place_shipped_dictionary(
            paths::app_data_dir(), vocabulary::dict_setup::shipped_dictionary());
        // As every start brings it up to date.
        vocabulary::dict_setup::ensure_dictionary_migrations();
    }
    ~Home() { fs::remove_all(dir); }
    fs::path dictionary() const {
        return paths::app_data_dir() / vocabulary::dict_setup::kDictionaryFileName;
    }
};

// Built on the first call and shared by every benchmark here; being a function-local static, it is
// destroyed at exit, which deletes the folder and bulk.db with it.
Home &home() {
    static Home h;
    return h;
}

// 1,000 distinct single words spread over the file.
std::vector<std::string> sample_words() {
    db::Connection c(home().dictionary().string(), SQLITE_OPEN_READONLY);
    auto st = c.prepare("SELECT DISTINCT word FROM dictionary WHERE word NOT LIKE '% %' AND "
                        "cefr != '' ORDER BY id");
    std::vector<std::string> all;
    while (st.step())
        all.push_back(st.get_text(0));
    std::vector<std::string> out;
    // Multiplying before dividing keeps the stride even when the count is no multiple of 1,000:
    // 2,500 words give indexes 0, 2, 5, 7 and end at 2497. The picks are distinct only if the file
    // yields at least 1,000 words.
    for (std::size_t i = 0; i < 1000; ++i)
        out.push_back(all[i * all.size() / 1000]);
    return out;
}

void BM_CefrLookup(benchmark::State &state) {
    std::vector<commands::notes_vocab::CefrPair> pairs;
    for (auto &w : sample_words())
        pairs.push_back({w, std::nullopt});
    for (auto _ : state) {
        auto answer = commands::notes_vocab::lookup_cefr_with_pos(pairs);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_CefrLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

// The grading alone, on a connection already open.
void BM_CefrLookupOpen(benchmark::State &state) {
    std::vector<commands::notes_vocab::CefrPair> pairs;
    for (auto &w : sample_words())
        pairs.push_back({w, std::nullopt});
    db::Connection c(home().dictionary().string(), SQLITE_OPEN_READONLY);
    // Lets SQLite read up to 256 MiB of the file through a memory map. Opening and this setting
    // stay outside the timed loop.
    c.execute_batch("PRAGMA mmap_size = 268435456");
    for (auto _ : state) {
        auto answer = commands::notes_vocab::lookup_cefr(c, pairs);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_CefrLookupOpen)->Unit(benchmark::kMillisecond);

void BM_OneQueryPerWord(benchmark::State &state) {
    const auto words = sample_words();
    for (auto _ : state) {
        // Opened inside the loop so that the baseline pays for the opening too.
        db::Connection c(home().dictionary().string(), SQLITE_OPEN_READONLY);
        std::size_t rows = 0;
        for (const auto &w : words) {
            auto st = c.prepare(
                "SELECT COALESCE(pos,''), cefr FROM dictionary WHERE word = ?1 AND cefr != ''");
            st.bind(1, w);
            // A word can have several rows, and stepping to the end makes the baseline fetch them
            // all.
            while (st.step())
                ++rows;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_OneQueryPerWord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BulkAdd(benchmark::State &state) {
    auto db = db::Database::open((home().dir / "bulk.db").string());
    const auto video = db::upsert_video(db, "/media/long.mp4", "Long").id;
    std::vector<std::string> lemmas;
    for (int i = 0; i < 500; ++i)
        lemmas.push_back("lemma" + std::to_string(i));
    {
        // This scope gives the connection back before the timed loop asks for it again.
        auto c = db.locked_conn();
        // One transaction covers all the inserts, so the set-up does not pay for a commit per row.
        db::Transaction tx(*c, "BEGIN IMMEDIATE");
        auto cue = c->prepare("INSERT INTO subtitles (video_id, start_time, end_time, text) "
                              "VALUES (?1, ?2, ?3, ?4)");
        auto tok =
            c->prepare("INSERT INTO lemma_tokens (video_id, subtitle_id, lemma, pos, "
                       "surface, start_ms, is_phrase) VALUES (?1, ?2, ?3, 'NOUN', ?3, ?4, 0)");
        for (int i = 0; i < 1800; ++i) {
            std::vector<std::string> line_lemmas;
            std::string text;
            for (int k = 0; k < 10; ++k) {
                // Cue 0 gets lemma0, lemma131 and so on to lemma1179, cue 1 starts at lemma7. The
                // offsets span less than 2000, so no cue repeats a lemma. One pass over the cues
                // uses each of the 2,000 lemmas 8 to 10 times, so all 500 requested ones occur,
                // among three times as many others.
                line_lemmas.push_back("lemma" + std::to_string((i * 7 + k * 131) % 2000));
                text += (k ? " " : "") + line_lemmas.back();
            }
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            cue.reset();
            cue.bind_all(video, i * 4.0, i * 4.0 + 3.5, text);
            cue.run();
            // Read before the token inserts, which change the last row id themselves.
            const auto id = c->last_insert_rowid();
            for (int k = 0; k < 10; ++k) {
                tok.reset();
                // Tokens start 300 ms apart: token 3 of cue 2 is at 8900 ms, and the tenth starts
                // 2700 ms into its 3.5 s cue.
                tok.bind_all(video, id, line_lemmas[static_cast<std::size_t>(k)],
                             std::int64_t{i} * 4000 + k * 300);
                tok.run();
            }
        }
        tx.commit();
    }
    std::uint64_t created = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, later iterations would meet the cards of the first instead of creating
        // them.
        db.locked_conn()->execute_batch("DELETE FROM vocab_cards");
        state.ResumeTiming();
        created = vocabulary::mining::bulk_add(db, video, lemmas, std::nullopt).created;
    }
    // The last iteration's count, to show that the timed call really made cards.
    state.counters["created"] = static_cast<double>(created);
}
BENCHMARK(BM_BulkAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
