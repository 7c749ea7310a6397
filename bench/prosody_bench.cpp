// Cue prosody analysis over the 2,000 cues of a 2-hour video against a stand-in service that
// aligns every submitted token at once. The stand-in runs in a child process, so the counters are
// the command's own: command_s (slicing, uploads over loopback, routing, storing) and peak_rss_mb,
// the most memory the benchmark process held. The cached WAV is made beforehand, as for every
// analysis after a video's first.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/app.hpp"
#include "commands/pronunciation/prosody_cloud.hpp"
#include "commands/state.hpp"
#include "host/headless.hpp"
#include "library/videos.hpp"
#include "speech/generation/generation.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/word_rows.hpp"
#include "support/media_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using nlohmann::json;

// One cue every 3.6 s; each lasts 2.88 s, so the last ends at 7199.28 s, inside the video.
constexpr int kCues = 2000;
constexpr double kVideoSecs = 7200.0;

// Drops the events, so printing them adds nothing to the measured time.
class NullSink final : public EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json &) override {}
};

// The stand-in service, in a child process; answers its port through a pipe.
pid_t start_service(int &port) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    // The parent closes its write end before reading, so a child that dies early gives end of file
    // and port 0, not a hang. A failed fork takes the parent's branch too and returns -1.
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fds[1]);
        if (::read(fds[0], &port, sizeof port) != sizeof port)
            port = 0;
        ::close(fds[0]);
        return pid;
    }
    ::close(fds[0]);
    httplib::Server server;
    server.Post("/v1/analyses", [](const httplib::Request &req, httplib::Response &res) {
        json segments = json::array();
        for (const auto &seg : json::parse(req.get_file_value("segments").content)) {
            std::istringstream in(seg["text"].get<std::string>());
            std::vector<std::string> tokens;
            for (std::string t; in >> t;)
                tokens.push_back(t);
            // Each segment's span is shared equally among its tokens: from 10 to 12.5 with five
            // tokens, token 2 runs from 11.0 to 11.5. With no tokens the loop below never divides
            // by zero.
            const double s = seg["start"], e = seg["end"];
            const double k = static_cast<double>(tokens.size());
            json words = json::array();
            for (std::size_t j = 0; j < tokens.size(); ++j)
                words.push_back({{"text", tokens[j]},
                                 {"start", s + (e - s) * static_cast<double>(j) / k},
                                 {"end", s + (e - s) * static_cast<double>(j + 1) / k},
                                 {"align_score", 0.9},
                                 {"prosody", {{"f0", 120.5}, {"energy", 0.4}}},
                                 {"visual", {{"pitch_norm", 0.3}, {"contour", {1, 2, 3}}}}});
            // One object for each submitted segment, in the order received.
            segments.push_back({{"words", words}});
        }
        json reply{{"segments", segments},
                   {"normalization",
                    {{"font_size", {{"p_low", 1}, {"p_high", 2}}},
                     {"color", {{"p_low", 3}, {"p_high", 4}}}}}};
        res.set_content(reply.dump(), "application/json");
    });
    // The system picks a free port. The socket is already listening when the port is sent, so an
    // early request waits in its queue.
    int p = server.bind_to_any_port("127.0.0.1");
    if (::write(fds[1], &p, sizeof p) != sizeof p)
        ::_exit(1);
    ::close(fds[1]);
    // Blocks until the parent's SIGTERM. Should it return, _exit ends the child without running
    // the exit handlers and static destructors copied from the parent.
    server.listen_after_bind();
    ::_exit(0);
}

void BM_AnalyzeTwoHours(benchmark::State &st) {
    int port = 0;
    // Forked before the App exists, because a fork copies only the calling thread and could
    // inherit locks held by others.
    const pid_t service = start_service(port);
    if (service <= 0 || port == 0) {
        st.SkipWithError("stand-in service did not start");
        return;
    }
    // Worked out before TMPDIR is changed below; the process id keeps runs at the same time apart.
    fs::path root =
        fs::temp_directory_path() / ("lumora-prosodybench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    // The environment is set before the App and its state are made, so that paths looked up from
    // there on fall under the private root.
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    setenv("PROSODY_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

    NullSink sink;
    host::QueuedDialogs dialogs(stderr, {});
    host::HeadlessWindow window;
    App app(sink, dialogs, window);
    auto &state = app.states().manage(
        std::make_shared<commands::AppState>(db::Database::open((root / "vuverodiv.db").string())));
    const std::string media = (root / "film.mp4").string();
    const std::int64_t video = db::upsert_video(state.db, media, "Film").id;
    fs::create_directories(commands::generation::cached_16k_wav_path(video, media).parent_path());
    // The path depends on the video's id, so the row is inserted first. No film.mp4 is ever
    // written; only this silent WAV stands for its sound.
    test::write_silent_wav_16k(commands::generation::cached_16k_wav_path(video, media), kVideoSecs);
    std::vector<std::int64_t> ids;
    const double step = kVideoSecs / kCues;
    for (int i = 0; i < kCues; ++i)
        ids.push_back(db::insert_subtitle(state.db, video, i * step, i * step + step * 0.8,
                                          "so this is line " + std::to_string(i), {})
                          .id);

    commands::generation::CloudDeps deps;
    // Usage events are discarded.
    deps.meter = [](usage_reporter::UsageEvent, std::optional<std::string>) {};
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        auto done = commands::prosody::run_subtitle_prosody_analysis(app, state, video, media, ids,
                                                                     "tok", std::nullopt, deps);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(done);
        st.counters["command_s"] = std::chrono::duration<double>(t1 - t0).count();
        // Read after the clock stops, so it counts in the framework's own time but not in
        // command_s. With five tokens to a cue, 10,000 words means all were stored.
        st.counters["words"] = static_cast<double>(db::get_words(state.db, video).size());
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in KiB. It is the peak since the process began, setup included, and
    // RUSAGE_SELF leaves the child out.
    st.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;

    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    // Lets go of the database before its files are removed; `state` must not be used after this.
    app.states().clear();
    std::error_code ec;
    fs::remove_all(root, ec);
}
// A single iteration, as a second would find the first one's words already stored.
BENCHMARK(BM_AnalyzeTwoHours)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
