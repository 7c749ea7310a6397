// A 3-hour video with 3,000 cues, each annotated like a worked-on transcript (note, marker,
// secondary text, highlight strokes, a speaker entity).
//
// BM_ReadCuesAsInterfaceForm: every cue of the video read and written as the interface's JSON
// text, what `get_subtitles` answers. BM_ImportWithSpeakers: `import_subtitles` of 3,000 cues
// naming 12 speakers, in its one transaction (speakers resolved, cues replaced, import recorded),
// followed by the read-back it answers with. BM_ReadCuesAsRecords is the read without the JSON.
// BM_WriteReplyText against BM_WriteReplyTextLibraryDump: the hosts' reply writer against the
// JSON library's own dump of the same value.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_text.hpp"
#include "commands/subtitles.hpp"
#include "db/subtitles.hpp"
#include "db/videos.hpp"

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

void BM_ReadCuesAsInterfaceForm(benchmark::State &st) {
    auto &w = world();
    std::size_t bytes = 0;
    for (auto _ : st) {
        auto cues = commands::subtitles::get_subtitles(*w.state, w.video);
        // What the registry and the host do with the reply.
        db::models::Json reply = cues;
        auto text = json_text::dump(reply);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    st.counters["cues"] = kCues;
    st.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadCuesAsInterfaceForm)->Unit(benchmark::kMillisecond);

// The database read alone, without the JSON text: the split of the figure above.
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

// The split of the interface-form figure: building the reply value, and writing it as text with
// the library's own dump (the baseline) and with ours.
db::models::Json cue_reply() {
    auto &w = world();
    return db::models::Json(commands::subtitles::get_subtitles(*w.state, w.video));
}

void BM_BuildReplyValue(benchmark::State &st) {
    auto &w = world();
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
