// A spoken conversation with stand-ins: the loopback model server streaming replies, the
// generated local voice model, a recognizer script, the fake output device (10x real time) and,
// for the cloud voice, the loopback streaming socket answering 1 s of audio per sentence. Turns
// of espeak-ng speech go through the hands-free frame buffer. From each turn's clock line:
// - short local reply: first audio after the first sentence (target: within 150 ms of the end
//   mark, which follows the first sentence at once here);
// - long cloud reply: first audio after the capture ended (target: at most 2.1 s, the 2.0 s
//   pre-buffer and 100 ms).
// And the growth of resident memory over 20 turns (about a minute of conversation; target: at
// most 12 MB). The recording tracks (3 x 64 kB a second) are in files, so a longer conversation
// grows no further for them; what does grow is the allocator's heaps, shown apart from the
// growth of live data (heap_in_use_growth_mb).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include "support/fake_llm_server.hpp"
#include "support/fake_ws_server.hpp"
#include "support/kokoro_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/provider_fixture.hpp"

#include "base/app.hpp"
#include "base/logging.hpp"
#include "host/headless.hpp"
#include "http/client.hpp"
#include "main/setup.hpp"
#include "media/wav_io.hpp"
#include "platform/audio_fake.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "voice/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumora;
using namespace std::chrono_literals;

// What the allocator has handed out and not had back: live data, without the freed memory a
// heap keeps.
double heap_in_use_mb() {
    const auto mi = ::mallinfo2();
    return static_cast<double>(mi.uordblks + mi.hblkhd) / 1e6;
}

double rss_mb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Counts the "listening" states and keeps no event: a record of every event (the level meter's
// among them) would grow with the conversation and be measured with it.
class ListeningCounter final : public EventSink {
  public:
    void emit(std::string_view name, const nlohmann::ordered_json &payload) override {
        if (name == voice_chat::kStateEvent && payload.value("state", "") == "listening")
            ++count_;
    }
    std::size_t count() const { return count_.load(); }

  private:
    std::atomic<std::size_t> count_{0};
};

struct Clocks {
    std::vector<double> first_sentence, first_audio;
};
// The turn clock lines of the log.
Clocks read_clocks(const fs::path &log) {
    std::ifstream in(log);
    std::string line;
    const std::regex re(R"(first sentence \+([0-9.]+) s, first audio \+([0-9.]+) s)");
    Clocks out;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, re)) {
            out.first_sentence.push_back(std::stod(m[1]));
            out.first_audio.push_back(std::stod(m[2]));
        }
    }
    return out;
}

void run_conversation(benchmark::State &state, bool cloud) {
    // The program's own allocator set-up, which its hosts make first thing.
    main::limit_allocator_heaps();
    test::TempHome home;
    const fs::path logs = home.path() / "logs";
    logging::init({.log_dir = logs, .console = nullptr});
    test::make_speech_wav(home.path() / "speech.wav", "Hello there, how are you today?");
    auto [speech, rate] = wav_io::load_mono_f32(home.path() / "speech.wav");
    auto &ca = test::TestCa::instance();
    if (cloud && !ca.ok()) {
        state.SkipWithError(ca.error().c_str());
        return;
    }
    http::set_trusted_ca_file(ca.ca_file());
    test::place_model(model_catalog::models_dir());
    const fs::path models = home.path() / "whisper.cpp" / "models";
    fs::create_directories(models);
    test::write_file(models / "ggml-base.en.bin", "not a model");
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    auto cli = test::scripted_program(bin, "whisper-cli", "printf '%s\\n' 'Tell me more.'");
    test::scripted_program(bin, "espeak-ng", "/bin/cat > /dev/null; printf 'h\\xc9\\x99l'");
    test::ScopedEnv cli_env("WHISPER_CLI_BIN", cli.string());
    test::ScopedEnv no_stand_in("LUMORA_POCKETSPHINX_MODEL", (home.path() / "none").string());

    test::FakeLlmServer llm;
    test::ScopedBaseUrl local(llm_provider::Provider::Local, llm.base_url());
    // A long reply for the cloud voice (six sentences), a short one for the local voice.
    llm.set_fallback([cloud](const test::SeenRequest &req) {
        if (!nlohmann::json::parse(req.body).value("stream", false))
            return test::llm_reply::openai_text(".");
        if (cloud)
            return test::llm_reply::openai_text(
                "One thing. Two things. Three things. Four things. Five things. Six things.");
        return test::llm_reply::openai_stream({"Sure, ", "tell me more."});
    });
    test::FakeWsServer socket([](test::FakeWsServer::Conn &c, const nlohmann::json &m) {
        const std::string ctx = m.value("context_id", "");
        if (m.value("transcript", "").empty())
            c.send_text(test::FakeWsServer::done(ctx));
        else
            c.send_text(test::FakeWsServer::chunk(ctx, std::vector<float>(44100, 0.1f)));
    });
    test::ScopedEnv base("CARTESIA_BASE_URL", socket.base_url());
    test::ScopedEnv key("CARTESIA_API_KEY", "bench-key");
    test::ScopedEnv no_proxy("NORVANE_PROXY_URL", "/");
    test::ScopedEnv path("PATH", bin.string());

    ListeningCounter listening;
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{listening, dialogs, window};
    voice_chat::VoiceChatState voice;
    voice_chat::voice_hfp_frame(voice, {0.0f}, 16000);
    // The stand-in device keeps no record of what it played: the growth measured is the
    // program's.
    auto out = audio_fake::FakeOutput::make({{cloud ? 44100u : 24000u, 1}, 480, 10.0, false});
    usage_reporter::Reporter meter;
    voice_chat::SessionIo io;
    io.output = out->provider();
    io.meter = &meter;
    voice_chat::SessionArgs args;
    args.system_prompt = "You are a coach.";
    args.tts_engine = cloud ? "cartesia" : "auto";
    auto settings = voice_chat::settle_session_settings(std::move(args));
    settings.language = "en";

    const char *turns_env = std::getenv("LUMORA_BENCH_TURNS");
    const int turns = turns_env ? std::atoi(turns_env) : 20;
    double before = 0;
    double in_use_before = 0;
    for (auto _ : state) {
        voice_chat::voice_session_start(app, voice, settings, io);
        for (int t = 1; t <= turns; ++t) {
            while (listening.count() < static_cast<std::size_t>(t))
                std::this_thread::sleep_for(5ms);
            if (t == 2) {
                before = rss_mb(); // after the first turn's one-time allocations
                in_use_before = heap_in_use_mb();
            }
            std::this_thread::sleep_for(100ms);
            const auto r = static_cast<std::uint32_t>(rate);
            voice_chat::voice_hfp_frame(voice, std::vector<float>(r / 4, 0.0f), r);
            voice_chat::voice_hfp_frame(voice, speech, r);
            voice_chat::voice_hfp_frame(voice, std::vector<float>(r * 2, 0.0f), r);
        }
        while (listening.count() < static_cast<std::size_t>(turns + 1))
            std::this_thread::sleep_for(5ms);
        const double growth = rss_mb() - before;
        const double in_use_growth = heap_in_use_mb() - in_use_before;
        std::size_t combined = 0;
        {
            std::lock_guard lock(voice.combined_track->mu);
            combined = voice.combined_track->size();
        }
        // The conversation's length is the combined track's; the three tracks hold 12 bytes a
        // sample together, in their files.
        const double minutes = static_cast<double>(combined) / 16000.0 / 60.0;
        state.counters["rss_growth_mb"] = growth;
        state.counters["heap_in_use_growth_mb"] = in_use_growth;
        state.counters["minutes"] = minutes;
        state.counters["mb_per_minute"] = growth / minutes;
        state.counters["tracks_mb"] = static_cast<double>(combined) * 12.0 / 1e6;
        voice_chat::voice_session_stop(voice);
        voice_chat::wait_for_sessions(10s);
    }
    const auto clocks = read_clocks(logs / logging::kLogFileName);
    double worst = 0;
    for (std::size_t i = 0; i < clocks.first_audio.size(); ++i)
        worst = std::max(worst, cloud ? clocks.first_audio[i]
                                      : clocks.first_audio[i] - clocks.first_sentence[i]);
    state.counters["turns"] = static_cast<double>(clocks.first_audio.size());
    state.counters[cloud ? "worst_first_audio_s" : "worst_audio_after_sentence_s"] = worst;
    http::set_trusted_ca_file("");
}

void BM_LocalVoiceConversation(benchmark::State &state) { run_conversation(state, false); }
void BM_CloudVoiceConversation(benchmark::State &state) { run_conversation(state, true); }

BENCHMARK(BM_LocalVoiceConversation)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CloudVoiceConversation)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
