// A 3-hour video with 3,000 cues, each annotated like a worked-on transcript (note, marker,
// secondary text, highlight strokes, a speaker entity).
//
// BM_ReadRatio and BM_ImportRatio hold the two figures against the bare SQLite work in the same
// run, alternating so that both sides see the same caches and the same file, and print both:
// - reading: `get_subtitles` as the interface receives it (its reply written straight from the
//   rows, then copied as a host copies it into its envelope) against the query alone, every row
//   stepped and every column fetched, nothing copied (target: at most 2x);
// - importing: the `import_subtitles` command with its answer (3,000 cues naming 12 speakers:
//   speakers resolved, cues replaced and the import recorded in one transaction, then the cues
//   read back and written as text) against one transaction of prepared statements that deletes
//   the video's cues and inserts the same rows, speakers given as entity ids (target: at most
//   1.5x). Each side starts from an empty write-ahead log.
// BM_ReadCuesAsInterfaceForm, BM_ReadCuesAsRecords and BM_ImportWithSpeakers are the same work
// alone. BM_BuildReplyValue, BM_WriteReplyText and BM_WriteReplyTextLibraryDump: the path of
// replies that are not lists written as text (a value tree, then the hosts' writer or the JSON
// library's own dump).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/json_text.hpp"
#include "commands/registry.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

constexpr int kCues = 3'000;
constexpr double kSecs = 3 * 3600;
constexpr int kSpeakers = 12;

std::vector<commands::subtitles::ImportCue> import_cues() {
    std::vector<commands::subtitles::ImportCue> cues;
    const double step = kSecs / kCues;
    for (int i = 0; i < kCues; ++i) {
        commands::subtitles::ImportCue c;
        c.start = i * step;
        c.end = i * step + step * 0.9;
        c.text = fmt::format("Line number {} of the lecture, with a few more words in it.", i);
        c.note = i % 7 == 0 ? std::optional<std::string>("check this") : std::nullopt;
        c.marker_color = i % 5 == 0 ? std::optional<std::string>("yellow") : std::nullopt;
        c.speaker_name = i % 3 == 0 ? fmt::format("Speaker {}", i % kSpeakers)
                                    : fmt::format("Guest {}", i % kSpeakers);
        c.text_secondary = fmt::format("Ligne {} du cours.", i);
        cues.push_back(std::move(c));
    }
    return cues;
}

struct World {
    fs::path dir;
    std::unique_ptr<commands::AppState> state;
    std::int64_t video = 0;

    World() {
        std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        state = std::make_unique<commands::AppState>(
            db::Database::open((dir / "vuverodiv.db").string()));
        video = db::upsert_video(state->db, "/media/lecture.mp4", "lecture").id;
        commands::subtitles::import_subtitles(*state, video, import_cues(), std::string("lecture"));
        annotate();
    }
    // The highlight strokes of every cue. An import replaces the cues without them, so the
    // benchmarks that read cues after one put them back first.
    void annotate() {
        state->db.locked_conn()->execute("UPDATE subtitles SET highlights = "
                                         "'[{\"exact\":\"number\",\"prefix\":\"Line "
                                         "\",\"suffix\":\" \",\"color\":\"#ffcc00\"}]' "
                                         "WHERE video_id = ?1",
                                         video);
    }
    ~World() {
        state.reset();
        fs::remove_all(dir);
    }
};

World &world() {
    static World w;
    return w;
}

// The interface form: the command's answer, and the copy a host makes of it.
std::string read_interface_form(World &w) {
    return json_text::dump(commands::subtitles::get_subtitles_reply(*w.state, w.video));
}

void BM_ReadCuesAsInterfaceForm(benchmark::State &st) {
    auto &w = world();
    std::size_t bytes = 0;
    for (auto _ : st) {
        auto text = read_interface_form(w);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    st.counters["cues"] = kCues;
    st.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadCuesAsInterfaceForm)->Unit(benchmark::kMillisecond);

// The database read into records, without the JSON text.
void BM_ReadCuesAsRecords(benchmark::State &st) {
    auto &w = world();
    for (auto _ : st) {
        auto cues = db::get_subtitles(w.state->db, w.video);
        benchmark::DoNotOptimize(cues);
    }
}
BENCHMARK(BM_ReadCuesAsRecords)->Unit(benchmark::kMillisecond);

void BM_ImportWithSpeakers(benchmark::State &st) {
    auto &w = world();
    const auto cues = import_cues();
    for (auto _ : st) {
        auto out =
            commands::subtitles::import_subtitles(*w.state, w.video, cues, std::string("lecture"));
        benchmark::DoNotOptimize(out);
    }
    st.counters["cues"] = kCues;
}
BENCHMARK(BM_ImportWithSpeakers)->Unit(benchmark::kMillisecond);

} // namespace
namespace {

// Replies that go through a value tree: building it, and writing it as text with the library's
// own dump (the baseline) and with ours.
db::models::Json cue_reply() {
    auto &w = world();
    w.annotate(); // as the baseline's cues are, whatever import ran before
    return db::models::Json(commands::subtitles::get_subtitles(*w.state, w.video));
}

void BM_BuildReplyValue(benchmark::State &st) {
    auto &w = world();
    w.annotate();
    auto cues = commands::subtitles::get_subtitles(*w.state, w.video);
    for (auto _ : st) {
        db::models::Json reply = cues;
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_BuildReplyValue)->Unit(benchmark::kMillisecond);

void BM_WriteReplyTextLibraryDump(benchmark::State &st) {
    const auto reply = cue_reply();
    for (auto _ : st) {
        auto text = reply.dump(-1, ' ', false, db::models::Json::error_handler_t::replace);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteReplyTextLibraryDump)->Unit(benchmark::kMillisecond);

void BM_WriteReplyText(benchmark::State &st) {
    const auto reply = cue_reply();
    for (auto _ : st) {
        auto text = json_text::dump(reply);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteReplyText)->Unit(benchmark::kMillisecond);

} // namespace
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The query alone: every row stepped and every column fetched, nothing copied.
std::size_t read_bare(World &w) {
    auto conn = w.state->db.locked_conn();
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(conn->handle(),
                       "SELECT id, video_id, start_time, end_time, text, speaker, is_edited, note, "
                       "marker_color, entity_id, text_secondary, highlights FROM subtitles "
                       "WHERE video_id = ?1 ORDER BY start_time",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, w.video);
    std::size_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        sum += static_cast<std::size_t>(sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 1) +
                                        sqlite3_column_int64(st, 6));
        sum +=
            static_cast<std::size_t>(sqlite3_column_double(st, 2) + sqlite3_column_double(st, 3));
        for (int col : {4, 5, 7, 8, 9, 10, 11}) {
            benchmark::DoNotOptimize(sqlite3_column_text(st, col));
            sum += static_cast<std::size_t>(sqlite3_column_bytes(st, col));
        }
    }
    sqlite3_finalize(st);
    return sum;
}

void BM_ReadRatio(benchmark::State &st) {
    auto &w = world();
    double full = 0, bare = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(read_bare(w));
        bare += ms_since(t0);
        t0 = Clock::now();
        auto text = read_interface_form(w);
        const double one = ms_since(t0);
        full += one;
        benchmark::DoNotOptimize(text);
        st.SetIterationTime(one / 1000.0);
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["interface_ms"] = full / n;
    st.counters["bare_query_ms"] = bare / n;
    st.counters["ratio"] = full / bare;
}
BENCHMARK(BM_ReadRatio)->UseManualTime()->Unit(benchmark::kMillisecond);

// One transaction of prepared inserts that replaces the video's cues with the import's rows.
struct BareRow {
    double start, end;
    std::string text, note, marker, secondary, entity;
};

std::vector<BareRow> bare_rows(World &w) {
    std::vector<BareRow> rows;
    for (const auto &c : commands::subtitles::get_subtitles(*w.state, w.video))
        rows.push_back({c.start_time, c.end_time, c.text, c.note, c.marker_color,
                        c.text_secondary.value_or(""), c.entity_id.value_or("")});
    return rows;
}

void import_bare(World &w, const std::vector<BareRow> &rows) {
    auto conn = w.state->db.locked_conn();
    sqlite3 *h = conn->handle();
    sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt *del = nullptr;
    sqlite3_prepare_v2(h, "DELETE FROM subtitles WHERE video_id = ?1", -1, &del, nullptr);
    sqlite3_bind_int64(del, 1, w.video);
    sqlite3_step(del);
    sqlite3_finalize(del);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO subtitles (video_id, start_time, end_time, text, note, "
                       "marker_color, text_secondary, entity_id, speaker, highlights, is_edited) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, '[]', 0)",
                       -1, &ins, nullptr);
    for (const auto &r : rows) {
        sqlite3_reset(ins);
        sqlite3_bind_int64(ins, 1, w.video);
        sqlite3_bind_double(ins, 2, r.start);
        sqlite3_bind_double(ins, 3, r.end);
        sqlite3_bind_text(ins, 4, r.text.data(), static_cast<int>(r.text.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 5, r.note.data(), static_cast<int>(r.note.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 6, r.marker.data(), static_cast<int>(r.marker.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(ins, 7, r.secondary.data(), static_cast<int>(r.secondary.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(ins, 8, r.entity.data(), static_cast<int>(r.entity.size()),
                          SQLITE_STATIC);
        sqlite3_step(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_ImportRatio(benchmark::State &st) {
    auto &w = world();
    const auto cues = import_cues();
    commands::subtitles::import_subtitles(*w.state, w.video, cues, std::string("lecture"));
    const auto rows = bare_rows(w);
    // Each side starts from an empty write-ahead log, so a checkpoint never falls on one side by
    // chance of the log's fill.
    auto checkpoint = [&] {
        w.state->db.locked_conn()->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    };
    double full = 0, bare = 0;
    for (auto _ : st) {
        checkpoint();
        auto t0 = Clock::now();
        import_bare(w, rows);
        bare += ms_since(t0);
        checkpoint();
        t0 = Clock::now();
        auto text = json_text::dump(commands::subtitles::import_subtitles_reply(
            *w.state, w.video, cues, std::string("lecture")));
        const double one = ms_since(t0);
        full += one;
        benchmark::DoNotOptimize(text);
        st.SetIterationTime(one / 1000.0);
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["import_ms"] = full / n;
    st.counters["bare_inserts_ms"] = bare / n;
    st.counters["ratio"] = full / bare;
}
BENCHMARK(BM_ImportRatio)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
