// Word extraction, coverage and the launch repair on a two-hour video's worth of subtitles.
// "SnapshotLoad": the shipped dictionary read into memory. Target: under 300 ms.
// "RunForVideo": the local pipeline on 1,500 cues (about 15,000 tokens) with 5,000 phrase
// patterns, the write included, the snapshot already loaded. Target: under 2 s.
// "Coverage": the coverage report of that video once it has tokens. Target: under 150 ms.
// "SilentERepair": the launch repair over 500,000 token rows and 5,000 cards whose surfaces end in
// "ing" or "ed". Target: under 3 s.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "commands/state.hpp"
#include "commands/words/vocab_nlp.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "library/videos.hpp"
#include "words/dict_setup.hpp"
#include "words/lemma_repair.hpp"
#include "words/nlp.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using namespace lumora::vocabulary;

// Takes the first tab-separated column of each line, in file order. std::exchange yields true
// once, which skips the header. A line without a tab is taken whole, since substr accepts npos as
// its length.
std::vector<std::string> zipf_words() {
    std::vector<std::string> words;
    bool header = true;
    for (auto line : utf8::lines(dict_setup::embedded_zipf_list())) {
        if (std::exchange(header, false))
            continue;
        words.emplace_back(line.substr(0, line.find('\t')));
    }
    return words;
}

// A private data folder holding the shipped dictionary with phrase entries added up to 5,000,
// and a database with one video of 1,500 cues of ten words each.
struct Fixture {
    // The process id keeps runs at the same time apart.
    fs::path root = fs::temp_directory_path() / ("lumora-nlp-bench-" + std::to_string(::getpid()));
    std::optional<db::Database> db;
    std::int64_t video = 0;

    Fixture() {
        // Process ids are reused, so a folder of this name may be left from an earlier run that
        // did not finish.
        fs::remove_all(root);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        // Asked for only after XDG_DATA_HOME points at the private root, so that the dictionary
        // and database land there and not in the user's own data folder.
        const fs::path data = paths::app_data_dir();
        fs::create_directories(data);
        dict_setup::place_shipped_dictionary(data, dict_setup::shipped_dictionary());
        const auto words = zipf_words();
        {
            db::Connection c((data / dict_setup::kDictionaryFileName).string());
            // An entry with a space counts as a phrase. If there are 5,000 or more already, the
            // loop below adds none.
            const auto have = c.query_int("SELECT COUNT(*) FROM dictionary WHERE word LIKE '% %'");
            c.execute_batch("BEGIN");
            // Builds phrases such as, for i = 3001, word 1 + " sth " + word 7 (21,007 % 200). The
            // lookups are unchecked: the word list must have at least 3,000 entries here and 8,000
            // for the cues below.
            for (std::int64_t i = have; i < 5000; ++i)
                c.execute("INSERT INTO dictionary (word, cefr, pos) VALUES (?1, 'b1', 'phrase')",
                          words[static_cast<std::size_t>(i) % 3000] + " sth " +
                              words[static_cast<std::size_t>(i * 7) % 200]);
            c.execute_batch("COMMIT");
        }
        // Any snapshot cached before this point lacks the added phrases; clearing it makes the
        // next cached_dict_snapshot() read the dictionary as it now stands.
        nlp::testing::reset_cache();
        db.emplace(db::Database::open((data / db::kDatabaseFileName).string()));
        video = db::upsert_video(*db, "/media/long.mp4", "long").id;
        auto c = db->locked_conn();
        c->execute_batch("BEGIN");
        // Cue i takes the ten words from i * 10 on, joined by spaces and closed by a full stop.
        // The list wraps at 8,000, so cue 800 starts again at word 0 and the last 7,000 tokens
        // repeat earlier ones.
        for (int i = 0; i < 1500; ++i) {
            std::string text;
            for (int w = 0; w < 10; ++w)
                text += (w ? " " : "") + words[static_cast<std::size_t>(i * 10 + w) % 8000] +
                        (w == 9 ? "." : "");
            c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, "
                       "?2, ?3, ?4)",
                       video, i * 4.8, i * 4.8 + 4, text);
        }
        c->execute_batch("COMMIT");
    }
    // Closes the database before deleting the folder it lies in.
    ~Fixture() {
        db.reset();
        fs::remove_all(root);
    }
};

// One fixture for the benchmarks that need it, built on first use, so a run filtered to the others
// does not pay for it.
Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_SnapshotLoad(benchmark::State &state) {
    // Reads the shipped file directly on each pass, past the cache and without the fixture's added
    // phrases.
    const auto file = dict_setup::shipped_dictionary();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlp::DictSnapshot::load(file));
}
BENCHMARK(BM_SnapshotLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RunForVideo(benchmark::State &state) {
    auto &f = fixture();
    // Loads the snapshot before the clock runs. It has to follow fixture(), whose constructor
    // empties the cache.
    nlp::cached_dict_snapshot();
    std::size_t rows = 0;
    for (auto _ : state)
        rows = nlp::run_for_video(*f.db, f.video);
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RunForVideo)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Coverage(benchmark::State &state) {
    auto &f = fixture();
    // Writes the tokens here as well, so that the benchmark also has them when it is run without
    // BM_RunForVideo.
    nlp::run_for_video(*f.db, f.video);
    commands::AppState app(*f.db);
    for (auto _ : state)
        benchmark::DoNotOptimize(commands::vocab_nlp::vocab_coverage(app, f.video));
}
BENCHMARK(BM_Coverage)->Unit(benchmark::kMillisecond)->Iterations(10);

// Works on a folder and database of its own, so that its half million rows do not weigh on the
// shared fixture.
void BM_SilentERepair(benchmark::State &state) {
    const fs::path dir =
        fs::temp_directory_path() / ("lumora-repair-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = db::Database::open((dir / db::kDatabaseFileName).string());
    const auto video = db::upsert_video(db, "/media/a.mp4", "a").id;
    const auto words = zipf_words();
    {
        auto c = db.locked_conn();
        c->execute_batch("BEGIN");
        auto st = c->prepare("INSERT INTO lemma_tokens (video_id, lemma, surface, start_ms, "
                             "is_phrase, source) VALUES (?1, ?2, ?3, 0, 0, ?4)");
        for (int i = 0; i < 500'000; ++i) {
            // The first 20,000 words are gone through 25 times, so the list must be at least that
            // long.
            const auto &w = words[static_cast<std::size_t>(i) % 20000];
            st.reset();
            // Every third row gets a lemma with an added "e"; odd rows end in "ing" and even ones
            // in "ed". Row 3 has word 3 + "e" as lemma and word 3 + "ing" as surface. As 20,000 is
            // even but no multiple of 3, a word keeps its ending from round to round while the "e"
            // comes and goes.
            st.bind_all(video, w + (i % 3 == 0 ? "e" : ""), w + (i % 2 ? "ing" : "ed"),
                        i % 2 ? "spacy" : "local");
            st.run();
        }
        // One card for each of the first 5,000 words: the target word is stored without an added
        // "e", and the surface ends in "ing".
        for (int i = 0; i < 5000; ++i) {
            const auto &w = words[static_cast<std::size_t>(i) % 20000];
            c->execute("INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, "
                       "target_word, surface_form, target_start, target_end, start_ms, end_ms, "
                       "created_at) VALUES (?1, ?2, ?3, 's', ?4, ?5, 0, 0, 0, 0, 0)",
                       "c" + std::to_string(i), video, i, w, w + "ing");
        }
        c->execute_batch("COMMIT");
    }
    const auto snapshot = nlp::DictSnapshot::load(dict_setup::shipped_dictionary());
    // Captures the snapshot by reference, so the snapshot has to outlive each call of the repair.
    auto is_word = [&snapshot](std::string_view w) { return snapshot.dict_has(w); };
    for (auto _ : state) {
        state.PauseTiming();
        // Removes the record of an earlier repair, so that each pass does the work again. The
        // temporary connection is released at the end of the statement, before the repair uses the
        // database, and the deletion is kept off the clock.
        db.locked_conn()->execute("DELETE FROM app_settings WHERE key = ?1",
                                  db::kSilentERepairMarker);
        state.ResumeTiming();
        benchmark::DoNotOptimize(db::repair_silent_e_lemmas(db, is_word));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_SilentERepair)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
