// The library memory and the keyword search.
//
// - BM_IndexVideoRatio: indexing a 2-hour video (1,500 cues, about 750 chunks) with the generated
//   stand-in embedding model, against embedding the same chunk texts alone (batches of 32, 4 in
//   flight, the same embedder) just before it in each round; target at most 1.2x for the median
//   of the rounds' ratios (ratio_of_means, reported, is the mean index time over the mean embed).
// - BM_SearchGlobal/rare and /common: `search_global` over 500,000 cues with the trigram index,
//   each reported with its ratio to one bare LIKE scan of the subtitles table; target under 20 ms.
// - BM_ImportTriggersRatio/library:N: the 3,000-cue `import_subtitles` with the index's triggers
//   against the same import without them, into a library already holding N cues; target at most
//   1.3x. index_catch_up_ms is the index's share, which the next search pays (reported only).
// - BM_ImportPerCueGrowth: the same import with the triggers into 50,000 and into 500,000 cues,
//   timed back to back in each round; target: the cost per cue flat (at most 1.25x). The two
//   sizes' own us_per_cue are three imports each, timed a minute apart: one whole run read 1.37x
//   between them because its 50,000-cue imports came out faster than those into no library.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/app.hpp"
#include "commands/search.hpp"
#include "commands/state.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "host/headless.hpp"
#include "library/videos.hpp"
#include "search/memory/chunking.hpp"
#include "search/memory/memory.hpp"
#include "search/subtitle_search_index.hpp"
#include "search/text_embed/text_embed.hpp"
#include "search/vector_db/chunked_embed.hpp"
#include "subtitles/cue_store.hpp"

#include "median.hpp"
#include "support/test_support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run cannot bend a result.
// The fraction of a millisecond is kept; callers divide by 1000 before SetIterationTime, which
// takes seconds.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Drops every event, so that handing out progress reports adds nothing to the measured time.
class NullSink final : public EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json &) override {}
};

fs::path temp_dir(const char *name) {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string of its
    // own. The folder it creates is new, and two runs at once never share a database.
    std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

// ---- indexing -----------------------------------------------------------------------------

struct IndexWorld {
    fs::path dir = temp_dir("lumora-membench");
    std::unique_ptr<commands::AppState> state;
    // Members are destroyed in reverse order, so the order here matters: the embedder is built
    // from the service, and memory keeps a bare pointer to the embedder. Each one must be declared
    // after what it uses.
    std::unique_ptr<text_embed::EmbeddingService> service;
    std::unique_ptr<vector_db::LocalEmbedder> embedder;
    memory::MemoryState memory;
    NullSink sink;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    // Declared after the three objects it is built from, since members are initialised in the
    // order of declaration.
    App app{sink, dialogs, window};
    std::int64_t video = 0;

    IndexWorld() {
        const fs::path model = dir / "model";
        fs::create_directories(model);
        const fs::path fixtures = LUMORA_TEXT_FIXTURES;
        fs::copy_file(fixtures / "text.onnx", model / "model.onnx");
        fs::copy_file(fixtures / "wordpiece" / "tokenizer.json", model / "tokenizer.json");
        // The callback names a folder that is not created here; the model used is the one handed
        // over by set_model_dir on the next line.
        service = std::make_unique<text_embed::EmbeddingService>([this] { return dir / "none"; });
        service->set_model_dir(model);
        embedder = std::make_unique<vector_db::LocalEmbedder>(*service);
        memory.db_path = (dir / "memory_lancedb").string();
        memory.embedder = embedder.get();
        state = std::make_unique<commands::AppState>(
            db::Database::open((dir / "vuverodiv.db").string()));
        video = db::upsert_video(state->db, "/media/film.mp4", "Film").id;
        // Taken only once upsert_video has returned, as that call is given the database itself and
        // not this connection.
        auto conn = state->db.locked_conn();
        // 7,200 s over 1,500 cues gives one every 4.8 s, each lasting 4.32 s. Cue 1 runs from 4.8
        // to 9.12 s, so no two cues overlap.
        const double step = 2 * 3600.0 / 1500;
        for (int i = 0; i < 1500; ++i)
            conn->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES "
                          "(?1, ?2, ?3, ?4)",
                          video, i * step, i * step + step * 0.9,
                          fmt::format("We walked to the harbour at dawn, line {}, and waited.", i));
    }
    // Rebuilds the texts that indexing embeds, so that the embedding can be timed alone. The ratio
    // only means something while the 3 and 2 passed to chunk_cues match the chunking that
    // index_video_inner uses; change them together.
    std::vector<std::string> chunk_texts() {
        std::vector<chunking::CueRef> refs;
        // Held in a local that lives until chunk_cues is done, so it does not matter whether a
        // CueRef copies the text or only points at it.
        const auto cues = db::get_subtitles(state->db, video);
        for (const auto &c : cues)
            refs.push_back({c.text, c.id, c.start_time, c.end_time});
        std::vector<std::string> out;
        for (auto &c : chunking::chunk_cues(refs, 3, 2))
            out.push_back(std::move(c.text));
        return out;
    }
    // The database is closed before its folder is deleted. The remaining members go only after
    // this body has run.
    ~IndexWorld() {
        state.reset();
        fs::remove_all(dir);
    }
};

void BM_IndexVideoRatio(benchmark::State &st) {
    IndexWorld w;
    const auto texts = w.chunk_texts();
    vector_db::embed_in_chunks(texts, *w.embedder, "bench", "bench"); // model loaded
    // The store file and its log made once, as in a library that has indexed before.
    memory::index_video_inner(w.app, w.state->db, w.memory, w.video);
    double full = 0, bare = 0;
    std::vector<double> ratios;
    for (auto _ : st) {
        auto t0 = Clock::now();
        auto embedded = vector_db::embed_in_chunks(texts, *w.embedder, "bench", "bench");
        const double alone = ms_since(t0);
        bare += alone;
        benchmark::DoNotOptimize(embedded);
        memory::delete_video_memory(w.state->db, w.memory, w.video);
        t0 = Clock::now();
        auto r = memory::index_video_inner(w.app, w.state->db, w.memory, w.video);
        const double one = ms_since(t0);
        full += one;
        ratios.push_back(one / alone);
        benchmark::DoNotOptimize(r);
        st.SetIterationTime(one / 1000.0);
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["chunks"] = static_cast<double>(texts.size());
    st.counters["index_ms"] = full / n;
    st.counters["embed_only_ms"] = bare / n;
    st.counters["ratio"] = bench::median(ratios);
    st.counters["ratio_of_means"] = full / bare;
}
BENCHMARK(BM_IndexVideoRatio)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

// ---- keyword search -----------------------------------------------------------------------

constexpr int kVideos = 500;
// 500 videos of 1,000 cues make the 500,000 cues searched.
constexpr int kCuesPerVideo = 1000;

struct SearchWorld {
    fs::path dir = temp_dir("lumora-searchbench");
    std::unique_ptr<commands::AppState> state;

    SearchWorld() {
        state = std::make_unique<commands::AppState>(
            db::Database::open((dir / "vuverodiv.db").string()));
        auto conn = state->db.locked_conn();
        // One transaction around all the inserts; otherwise SQLite would commit each of the
        // 500,500 rows by itself.
        conn->execute_batch("BEGIN");
        auto video = conn->prepare("INSERT INTO videos (path, title) VALUES (?1, ?2)");
        auto cue = conn->prepare("INSERT INTO subtitles (video_id, start_time, end_time, text, "
                                 "text_secondary) VALUES (?1, ?2, ?3, ?4, ?5)");
        // v is also written as the cues' video_id, which relies on the fresh videos table
        // numbering its rows from 1 in the order of insertion.
        for (int v = 1; v <= kVideos; ++v) {
            video.reset();
            video.bind_all(fmt::format("/media/{}.mp4", v), fmt::format("Episode {}", v));
            video.run();
            for (int i = 0; i < kCuesPerVideo; ++i) {
                // Different for each cue, from 1,000 to 500,999. The rare cues are i = 7, 407 and
                // 807 of the last video; the first has n = 500,007 and reads "So we said the plan
                // for day 500007 was zephyrine at 760", with "Zeile 230" as its second text.
                const int n = v * kCuesPerVideo + i;
                // Three lines near the end of the library hold the rare word.
                const bool rare = v == kVideos && i % 400 == 7;
                // SQLite takes no new bindings on a statement that has been stepped until it is
                // reset; on the first round the reset does nothing.
                cue.reset();
                cue.bind_all(v, i * 4.0, i * 4.0 + 3.5,
                             fmt::format("So we said the plan for day {} was {} at {}", n,
                                         rare ? "zephyrine" : "fine", n % 977),
                             fmt::format("Zeile {}", n % 311));
                cue.run();
            }
        }
        conn->execute_batch("COMMIT");
    }
    ~SearchWorld() {
        state.reset();
        fs::remove_all(dir);
    }
};

// Built on first use and shared by both search benchmarks, so the costly filling happens once per
// process. It is torn down at program exit, which removes the folder.
SearchWorld &search_world() {
    static SearchWorld w;
    // The comma expression turns the index build into the initialiser of a static, so it runs
    // once, and after w because w is declared first. The rows are already in place by then, so the
    // index is built in one go.
    static const bool indexed = (db::ensure_subtitle_search_index(w.state->db), true);
    (void)indexed;
    return w;
}

// Times a plain scan and the real search for the same word in each pass, and reports only the
// search as the benchmark's time.
void search_ratio(benchmark::State &st, const std::string &query) {
    auto &w = search_world();
    double full = 0, bare = 0;
    std::size_t hits = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        {
            // The inner block gives the connection back before search_global runs, as that call
            // goes to the same database through the state.
            auto conn = w.state->db.locked_conn();
            // A pattern with a leading wildcard, such as "%plan%", cannot use an ordinary index,
            // so each row's text is read. That makes it a fair yardstick for a search without the
            // trigram index.
            benchmark::DoNotOptimize(conn->query_int(
                "SELECT COUNT(*) FROM subtitles WHERE text LIKE ?1", "%" + query + "%"));
        }
        bare += ms_since(t0);
        t0 = Clock::now();
        auto r = commands::memory_cmds::search_global(*w.state, query, std::nullopt);
        const double one = ms_since(t0);
        full += one;
        // The data does not change between passes, so the count from the last one is enough.
        hits = r.size();
        st.SetIterationTime(one / 1000.0);
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["hits"] = static_cast<double>(hits);
    st.counters["search_ms"] = full / n;
    st.counters["bare_like_scan_ms"] = bare / n;
    st.counters["ratio"] = full / bare;
}

// The word stands in 3 of the 500,000 cues.
void BM_SearchGlobalRare(benchmark::State &st) { search_ratio(st, "zephyrine"); }
// The word stands in the text of each cue, the opposite extreme to the rare search.
void BM_SearchGlobalCommon(benchmark::State &st) { search_ratio(st, "plan"); }
BENCHMARK(BM_SearchGlobalRare)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchGlobalCommon)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// ---- import with the triggers -------------------------------------------------------------

// Two files of the same shape whose lines differ, so that each import replaces every cue (an
// import of the file already there changes nothing).
std::vector<commands::subtitles::ImportCue> import_cues(int file) {
    std::vector<commands::subtitles::ImportCue> cues;
    // 10,800 s over 3,000 cues gives one every 3.6 s, each lasting 3.24 s; cue 1 runs from 3.6 to
    // 6.84 s. The times are the same in both files, only the main text differs.
    const double step = 3 * 3600.0 / 3000;
    for (int i = 0; i < 3000; ++i) {
        commands::subtitles::ImportCue c;
        c.start = i * step;
        c.end = i * step + step * 0.9;
        c.text = fmt::format("{} number {} of the lecture, with a few more words in it.",
                             file ? "Row" : "Line", i);
        // Cues 0, 7, 14 and so on carry a note, 429 in all, so the import meets both cues with a
        // note and cues without.
        c.note = i % 7 == 0 ? std::optional<std::string>("check this") : std::nullopt;
        // Twelve speakers in turn, "Speaker 0" to "Speaker 11", so names repeat within the file.
        c.speaker_name = fmt::format("Speaker {}", i % 12);
        c.text_secondary = fmt::format("Ligne {} du cours.", i);
        cues.push_back(std::move(c));
    }
    return cues;
}

// A library of `library` other cues and the lecture the imports replace, in a folder of its own.
class ImportLibrary {
  public:
    explicit ImportLibrary(std::int64_t library)
        : dir_("lumora-importbench"),
          state_(db::Database::open((dir_.path() / "vuverodiv.db").string())),
          video_(db::upsert_video(state_.db, "/media/lecture.mp4", "lecture").id) {
        if (library)
            fill(library);
        import();
    }

    db::Database &db() { return state_.db; }
    std::size_t cues_per_import() const { return files_[0].size(); }

    // One import of the other file, the log checkpointed first; its milliseconds.
    double import() {
        state_.db.locked_conn()->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        const auto &cues = files_[next_];
        next_ = 1 - next_;
        const auto t0 = Clock::now();
        commands::subtitles::import_subtitles(state_, video_, cues, std::string("lecture"));
        return ms_since(t0);
    }

  private:
    // The rest of the library, written straight and indexed once.
    void fill(std::int64_t library) {
        db::drop_subtitle_search_index(state_.db);
        const auto other = db::upsert_video(state_.db, "/media/rest.mp4", "rest").id;
        {
            auto conn = state_.db.locked_conn();
            conn->execute_batch("BEGIN");
            {
                auto cue = conn->prepare("INSERT INTO subtitles (video_id, start_time, end_time, "
                                         "text, text_secondary) VALUES (?1, ?2, ?3, ?4, ?5)");
                for (std::int64_t i = 0; i < library; ++i) {
                    cue.reset();
                    cue.bind_all(
                        other, i * 4.0, i * 4.0 + 3.5,
                        fmt::format("So we said the plan for day {} was fine at {}", i, i % 977),
                        fmt::format("Zeile {}", i % 311));
                    cue.run();
                }
            }
            conn->execute_batch("COMMIT");
        }
        db::ensure_subtitle_search_index(state_.db);
    }

    // Removed once the library's database is closed (members go in reverse order).
    test::TempDir dir_;
    commands::AppState state_;
    std::int64_t video_;
    std::vector<commands::subtitles::ImportCue> files_[2] = {import_cues(0), import_cues(1)};
    int next_ = 0;
};

void BM_ImportTriggersRatio(benchmark::State &st) {
    ImportLibrary lib(st.range(0));
    double with = 0, without = 0, catch_up = 0;
    for (auto _ : st) {
        db::drop_subtitle_search_index(lib.db());
        without += lib.import();
        db::ensure_subtitle_search_index(lib.db());
        const double one = lib.import();
        with += one;
        st.SetIterationTime(one / 1000.0);
        // What the import left for the index, paid by the next search.
        const auto t0 = Clock::now();
        db::catch_up_subtitle_search_index(*lib.db().locked_conn());
        catch_up += ms_since(t0);
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["with_triggers_ms"] = with / n;
    st.counters["without_ms"] = without / n;
    st.counters["ratio"] = with / without;
    st.counters["index_catch_up_ms"] = catch_up / n;
    st.counters["us_per_cue"] = with / n / static_cast<double>(lib.cues_per_import()) * 1000.0;
}
BENCHMARK(BM_ImportTriggersRatio)
    ->ArgName("library")
    ->Arg(0)
    ->Arg(50'000)
    ->Arg(500'000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same import into 50,000 and into 500,000 cues, with the triggers, back to back in each
// round (small, large, large, small); the median of the rounds' ratios of their costs per cue.
void BM_ImportPerCueGrowth(benchmark::State &st) {
    ImportLibrary small(50'000), large(500'000);
    std::vector<double> ratios;
    for (auto _ : st) {
        const auto round =
            bench::paired_round([&] { return small.import(); }, [&] { return large.import(); });
        ratios.push_back(round.ratio);
        st.SetIterationTime(round.total / 1000.0);
    }
    st.counters["ratio"] = bench::median(ratios);
}
BENCHMARK(BM_ImportPerCueGrowth)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

} // namespace
