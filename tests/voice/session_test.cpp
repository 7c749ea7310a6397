// Spoken conversations end to end: turns spoken into the hands-free frame buffer (espeak-ng
// speech and silence), a scripted recognizer (and once the real PocketSphinx one), the loopback
// model server streaming its replies, the fake output device and, for the cloud voice, the
// loopback streaming socket.
#include "voice/session.hpp"

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "cloud/access_token_client.hpp"
#include "http/client.hpp"
#include "media/wav_io.hpp"
#include "platform/audio_fake.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_server.hpp"
#include "support/fake_ws_server.hpp"
#include "support/kokoro_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/provider_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_fixture.hpp"
#include "support/waits.hpp"
#include "voice/capture.hpp"
#include "voice/cartesia.hpp"
#include "voice/recording.hpp"

namespace lumora::voice_chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Events = std::vector<std::pair<std::string, json>>;

std::vector<json> states_of(const Events &events) {
    std::vector<json> out;
    for (const auto &[name, payload] : events)
        if (name == kStateEvent)
            out.push_back(payload);
    return out;
}
// Counts over the whole list it is given, so after a second session in the same test the numbers
// carry on from the first.
std::size_t count_state(const Events &events, const std::string &state) {
    std::size_t n = 0;
    for (const auto &p : states_of(events))
        n += p["state"] == state;
    return n;
}
// The loop's states, "processing" and "speaking" with their texts; the player's own "speaking"
// (no text, its moment not fixed against the loop's) left out.
std::vector<std::string> story(const Events &events) {
    // Each entry is the state, then ":" and the transcript, "|" and the response, ":" and the
    // error, where these are strings. A spoken turn reads "speaking:one|echo: one". The payloads
    // are read as const JSON, where a key must exist before it is looked up, so every state event
    // has to carry these fields, if only as null.
    std::vector<std::string> out;
    for (const auto &p : states_of(events)) {
        std::string s = p["state"];
        if (s == "speaking" && p["response"].is_null())
            continue;
        if (p["transcript"].is_string())
            s += ":" + p["transcript"].get<std::string>();
        if (p["response"].is_string())
            s += "|" + p["response"].get<std::string>();
        if (p["error"].is_string())
            s += ":" + p["error"].get<std::string>();
        out.push_back(s);
    }
    return out;
}

// The maker's proxy: service tokens and the usage meter.
struct FakeProxy {
    test::FakeHttpServer server;
    test::ScopedEnv env{"NORVANE_PROXY_URL", std::nullopt};
    // The server is built first, so env can take its address. The token client is cleared here and
    // again in the destructor, so no token passes between tests.
    FakeProxy() : env("NORVANE_PROXY_URL", server.url()) {
        access_token_client::clear();
        server.post("/v1/token", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"token":"svc-1"})", "application/json");
        });
        server.post("/v1/usage", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("{}", "application/json");
        });
    }
    ~FakeProxy() { access_token_client::clear(); }
    std::vector<test::SeenRequest> usage() {
        std::vector<test::SeenRequest> out;
        for (auto &r : server.requests())
            if (r.path == "/v1/usage")
                out.push_back(r);
        return out;
    }
};

// Runs real sessions against fake surroundings. SetUp prepares the speech, the model, the
// phonemizer and the output device, a test adds a recognizer and calls start, and say feeds one
// turn at a time. What happened is then read from the app's recorded events, the model server's
// requests and the three tracks.
class VoiceSession : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The app holds this state and voice_ only points at it, so commands called through the
        // app and the direct calls in these tests act on the same conversation.
        voice_ = &app_.app.states().manage(std::make_shared<VoiceChatState>());
        // Made while the machine's espeak-ng is still on the path.
        test::make_speech_wav(home_.path() / "speech.wav", "Hello there, how are you today?");
        auto [samples, rate] = wav_io::load_mono_f32(home_.path() / "speech.wav");
        speech_ = std::move(samples);
        rate_ = static_cast<std::uint32_t>(rate);
        test::place_model(model_catalog::models_dir());
        fake_espeak();
        // The interface has sent a frame: every capture reads the frame buffer.
        voice_hfp_frame(*voice_, {0.0f}, 16000);
        io_.output = out_->provider();
        io_.meter = &meter_;
    }
    // The session must be over before the base class takes the app down, because a running one
    // still uses the app and this fixture's members.
    void TearDown() override {
        stop();
        CommandTest::TearDown();
    }

    // A recognizer that answers `answers` in turn (the last one again once they run out): an
    // English model file libwhisper cannot load, and whisper-cli a script of shell built-ins.
    void scripted_recognizer(const std::vector<std::string> &answers) {
        const fs::path models = home_.path() / "whisper.cpp" / "models";
        fs::create_directories(models);
        test::write_file(models / "ggml-base.en.bin", "not a model");
        const fs::path dir = home_.path() / "stt";
        fs::create_directories(dir);
        // Answer i goes into the file a<i>, and the file count holds the number of calls so far.
        // With two answers the calls read a0, a1, and then a1 again because a2 does not exist. The
        // counter is not reset when a test scripts a second recognizer.
        for (std::size_t i = 0; i < answers.size(); ++i)
            test::write_file(dir / ("a" + std::to_string(i)), answers[i]);
        // There must be at least one answer: for an empty list the subtraction would wrap round.
        const auto last = std::to_string(answers.size() - 1);
        auto program = test::scripted_program(
            dir, "whisper-cli",
            "cd '" + dir.string() +
                "'; n=0; [ -f count ] && n=$(<count); echo $((n+1)) > count\n"
                "[ -f a$n ] || n=" +
                last + "\nprintf '%s\\n' \"$(<a$n)\"");
        cli_.emplace("WHISPER_CLI_BIN", program.string());
        // The PocketSphinx model is pointed at a folder that does not exist, so the scripted
        // answers cannot be replaced by that recognizer's.
        no_stand_in_.emplace("LUMORA_POCKETSPHINX_MODEL", (home_.path() / "none").string());
    }

    // espeak-ng alone on the path, answering the same phonemes for every text.
    void fake_espeak() {
        const fs::path bin = home_.path() / "bin";
        fs::create_directories(bin);
        // The program reads its input to the end before it answers. cat is named by its full path
        // because the path holds this folder alone.
        test::scripted_program(bin, "espeak-ng", "/bin/cat > /dev/null; printf 'h\\xc9\\x99l'");
        espeak_.reset();
        espeak_.emplace("PATH", bin.string());
    }
    SessionSettings settings(const std::string &engine = "auto") {
        SessionArgs args;
        args.system_prompt = "You are a coach.";
        args.tts_engine = engine;
        auto s = settle_session_settings(std::move(args));
        s.language = "en";
        return s;
    }
    // A start that is refused throws from here. One that fails while setting up returns normally
    // and reports through an error event instead.
    void start(SessionSettings s) { voice_session_start(app_.app, *voice_, std::move(s), io_); }

    Events events() { return app_.events.events(); }
    bool wait_for(const std::function<bool(const Events &)> &done,
                  std::chrono::milliseconds limit = 30s) {
        return app_.events.wait_until(done, limit);
    }
    // The count covers the whole test. Since each turn begins with "listening", waiting for n + 1
    // also means that turn n is over, whether it was spoken, blank or failed.
    bool wait_listening(std::size_t n) {
        return wait_for([&](const Events &e) { return count_state(e, "listening") >= n; });
    }
    // One turn into the frame buffer, once the capture of turn `n` listens: 0.3 s of silence, the
    // speech (or `audio` at 16 kHz), then 2 s of silence.
    void say(std::size_t n, const std::vector<float> *audio = nullptr) {
        // A failed assertion in this helper leaves the helper, not the test that called it.
        ASSERT_TRUE(wait_listening(n));
        // The capture empties the buffer as it starts: silent frames go in until its meter shows
        // it reading them.
        const auto measured = [n](const Events &e) {
            // A user level event counts only after the nth "listening", so the meter readings of
            // earlier turns cannot pass for this one.
            std::size_t listening = 0;
            for (const auto &[name, payload] : e) {
                if (name == kStateEvent && payload.value("state", "") == "listening")
                    ++listening;
                else if (listening >= n && name == kLevelEvent &&
                         payload.value("side", "") == "user")
                    return true;
            }
            return false;
        };
        const auto until = std::chrono::steady_clock::now() + test::scaled(30s);
        bool reading = false;
        // Each round sends one silent frame and then gives the meter up to 50 ms to show it.
        // Speech sent before the capture has emptied the buffer would be lost.
        while (!reading && std::chrono::steady_clock::now() < until) {
            voice_hfp_frame(*voice_, std::vector<float>(kFrameSamples, 0.0f), 16000);
            reading = wait_for(measured, 50ms);
        }
        ASSERT_TRUE(reading) << "the capture of turn " << n << " never read a frame";
        // The recorded speech goes in at its own rate and a given buffer at 16,000 Hz. The silence
        // follows the same rate: 0.3 s is 4,800 samples at 16,000, and the 2 s at the end are
        // 32,000.
        const std::uint32_t rate = audio ? 16000 : rate_;
        voice_hfp_frame(*voice_, std::vector<float>(rate * 3 / 10, 0.0f), rate);
        voice_hfp_frame(*voice_, audio ? *audio : speech_, rate);
        voice_hfp_frame(*voice_, std::vector<float>(rate * 2, 0.0f), rate);
    }
    void stop() {
        // Does nothing to a session that has already ended, so a test may call it and TearDown may
        // call it again. The flag is given up to 1000 * 10 ms to fall, and then the session itself
        // is waited for.
        if (voice_ && voice_->active->load()) {
            voice_session_stop(*voice_);
            for (int i = 0; i < 1000 && voice_->active->load(); ++i)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(wait_for_sessions(10s));
    }
    std::size_t track(const std::shared_ptr<Track> &t) {
        // A running session adds to the track from its own thread, so the size is read under the
        // track's lock. The caller must not hold that lock already.
        std::lock_guard lock(t->mu);
        return t->size();
    }
    // The model server's streamed (reply) requests.
    std::vector<json> reply_requests() {
        // Read-aheads do not ask for a stream and are left out by this test. The same holds for
        // the whole replies fetched for the cloud voice, so the cloud test sorts its requests
        // differently.
        std::vector<json> out;
        for (const auto &r : vendor_.requests()) {
            auto body = json::parse(r.body);
            if (body.value("stream", false))
                out.push_back(body);
        }
        return out;
    }

    VoiceChatState *voice_ = nullptr;
    std::vector<float> speech_;
    std::uint32_t rate_ = 0;
    // Held as optionals so that a test can replace or drop one setting midway, as the start-up
    // failures do with the path.
    std::optional<test::ScopedEnv> espeak_, cli_, no_stand_in_;
    test::FakeLlmServer vendor_;
    test::ScopedBaseUrl local_{llm_provider::Provider::Local, vendor_.base_url()};
    std::shared_ptr<audio_fake::FakeOutput> out_ =
        audio_fake::FakeOutput::make({{24000, 1}, 480, 50.0});
    usage_reporter::Reporter meter_;
    // Filled in SetUp with out_'s provider and the address of meter_. A test that replaces out_
    // has to set the output here again.
    SessionIo io_;
};

TEST_F(VoiceSession, ALocalTurnFromSpeechToSpokenReply) {
    scripted_recognizer({"  Hello there.  "});
    start(settings()); // "streamLlm" false: the local voice streams all the same
    say(1);
    // The second "listening" comes after the reply has been spoken, so stopping here does not cut
    // it.
    ASSERT_TRUE(wait_listening(2));
    stop();
    EXPECT_EQ(story(events()),
              (std::vector<std::string>{"listening", "transcribing", "processing:Hello there.",
                                        "speaking:Hello there.|echo: Hello there.", "listening",
                                        "idle"}));
    // One "speaking" comes from the loop with its texts and one from the player without them. The
    // story above shows just the first.
    EXPECT_EQ(count_state(events(), "speaking"), 2u) << "the player's first audio too";
    EXPECT_GT(out_->played().size(), 0u);

    const auto replies = reply_requests();
    ASSERT_EQ(replies.size(), 1u);
    const json expected_turn = {{{"role", "system"}, {"content", "You are a coach."}},
                                {{"role", "user"}, {"content", "Hello there."}}};
    // The recognizer's answer had spaces on both sides. They are gone here, and the history holds
    // nothing besides the system prompt and this turn.
    EXPECT_EQ(replies[0]["messages"], expected_turn);
    // The read-aheads: one at the start, one when the learner started speaking, each the
    // turn's list up to its last user message.
    std::size_t prefills = 0;
    for (const auto &r : vendor_.requests()) {
        auto body = json::parse(r.body);
        if (body.value("stream", false))
            continue;
        ++prefills;
        EXPECT_EQ(body["max_tokens"], 1);
        EXPECT_EQ(body["messages"][0], expected_turn[0]);
        // The read-ahead ends in "." where the learner's words will be, so everything before it
        // matches the real request that follows.
        EXPECT_EQ(body["messages"].back()["content"], ".");
    }
    EXPECT_EQ(prefills, 2u) << "start and turn 1; turn 2 heard no speech and sends none";

    // The tracks: the learner's turn and the reply, each followed by half a second of silence.
    EXPECT_EQ(track(voice_->user_track), track(voice_->ai_track));
    // The three tracks stay equally long although the learner and the coach speak in turn, so a
    // position means the same moment on each of them.
    EXPECT_EQ(track(voice_->user_track), track(voice_->combined_track));
    EXPECT_GT(track(voice_->user_track), 2 * kTrackGapSamples);
    EXPECT_FALSE(voice_->active->load());
}

// While the conversation runs its tracks are in files of the cache folder, with at most the last
// block still in memory; the next conversation's start takes them away.
TEST_F(VoiceSession, TheTracksAreOnDiskWhileTheSessionRuns) {
    // Errors go into a code instead of being thrown, so a cache folder that does not exist simply
    // gives an empty list.
    auto folders = [] {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(paths::cache_dir(), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().filename().string().starts_with("lumora-voice-"))
                out.push_back(it->path());
        return out;
    };
    scripted_recognizer({"Hello there."});
    start(settings());
    say(1);
    ASSERT_TRUE(wait_listening(2));
    ASSERT_TRUE(voice_->active->load());
    // One folder for each of the three tracks. The loop below looks through all of them for the
    // file with the track's name.
    ASSERT_EQ(folders().size(), 3u);
    for (const auto &[t, name] : {std::pair{voice_->user_track, "user"},
                                  {voice_->ai_track, "ai"},
                                  {voice_->combined_track, "combined"}}) {
        SCOPED_TRACE(name);
        std::vector<float> held;
        std::string on_disk;
        {
            // The lock is held over both the snapshot and the file read. Otherwise samples could
            // move to disk in between, and the two would show different moments.
            std::lock_guard lock(t->mu);
            held = t->snapshot().all();
            for (const auto &f : folders())
                if (fs::exists(f / (std::string(name) + ".f32")))
                    on_disk = test::read_file(f / (std::string(name) + ".f32"));
        }
        // With at least one block recorded, the limit of one block in memory means that something
        // must already be on disk. Without this check an empty file could pass.
        ASSERT_GE(held.size(), kTrackBlockSamples);
        ASSERT_EQ(on_disk.size() % sizeof(float), 0u);
        const std::size_t n = on_disk.size() / sizeof(float);
        EXPECT_GT(n + kTrackBlockSamples, held.size()) << "at most one block in memory";
        ASSERT_LE(n, held.size());
        // The file must be an exact beginning of the track, byte for byte. What is missing at its
        // end is the part still in memory.
        EXPECT_EQ(std::memcmp(on_disk.data(), held.data(), on_disk.size()), 0);
    }
    stop();
    EXPECT_EQ(folders().size(), 3u) << "kept for the archive after the conversation";
    scripted_recognizer({"Again."});
    start(settings());
    // There is no wait here: the old folders must be gone by the time start returns.
    EXPECT_TRUE(folders().empty());
    // The first session already gave two "listening" events, so the third belongs to the new one.
    EXPECT_TRUE(wait_listening(3));
    stop();
}

TEST_F(VoiceSession, TurnOnTheTracksBlankTranscriptAndBlankReply) {
    scripted_recognizer({"   ", "Hi."});
    vendor_.set_fallback([](const test::SeenRequest &req) {
        // The streamed reply is a thinking block and two spaces, so nothing is left to speak.
        // Requests without a stream, which are the read-aheads, get a plain ".".
        const bool stream = json::parse(req.body).value("stream", false);
        return stream ? test::llm_reply::openai_stream({"<think>nothing to say</think>", "  "})
                      : test::llm_reply::openai_text(".");
    });
    // 33 frames once cut: the frame before speech, 25 frames of speech, 7 of the silence.
    std::vector<float> turn(10 * kFrameSamples, 0.0f);
    turn.insert(turn.end(), 25 * kFrameSamples, 0.1f);
    start(settings());
    say(1, &turn);
    ASSERT_TRUE(wait_listening(2));
    EXPECT_EQ(track(voice_->user_track), 0u) << "a blank transcript changes nothing";
    say(2, &turn);
    ASSERT_TRUE(wait_listening(3));
    stop();
    // The first turn ends after "transcribing", without "processing". The second reaches
    // "processing" but has no "speaking", because its reply is blank.
    EXPECT_EQ(story(events()),
              (std::vector<std::string>{"listening", "transcribing", "listening", "transcribing",
                                        "processing:Hi.", "listening", "idle"}));
    EXPECT_EQ(reply_requests().size(), 1u);
    // The turn with the blank reply is kept: 1 + 25 + 7 frames and a single gap, since no reply
    // audio follows to bring a second one. The turn with the blank transcript adds nothing.
    for (const auto &t : {voice_->user_track, voice_->ai_track, voice_->combined_track})
        EXPECT_EQ(track(t), 33 * kFrameSamples + kTrackGapSamples);
}

TEST_F(VoiceSession, AFailedReplyLeavesTheHistoryAsBeforeTheTurn) {
    scripted_recognizer({"first turn", "second turn"});
    vendor_.set_fallback([](const test::SeenRequest &req) {
        const auto body = json::parse(req.body);
        // Refuses only the first turn's streamed reply. The read-ahead asks for no stream, so it
        // goes through to the echo.
        if (body.value("stream", false) && test::llm_reply::last_user_text(body) == "first turn")
            return test::llm_reply::status(400, "no such model");
        return test::FakeLlmServer::echo(req);
    });
    start(settings());
    say(1);
    // say waits for the second "listening" itself, which comes only after the failed turn has been
    // reported.
    say(2);
    ASSERT_TRUE(wait_listening(3));
    stop();
    const auto s = story(events());
    // The first failed turn gives listening, transcribing, processing, error, listening, so
    // entries 3 and 4 must exist before they are read.
    ASSERT_GE(s.size(), 5u);
    EXPECT_TRUE(s[3].starts_with("error:LLM: ")) << s[3];
    EXPECT_EQ(s[4], "listening");
    const auto replies = reply_requests();
    ASSERT_EQ(replies.size(), 2u) << json(s).dump();
    // Two messages, the system prompt and "second turn". If the failed turn had stayed in the
    // history there would be three or more.
    EXPECT_EQ(replies[1]["messages"].size(), 2u) << replies[1]["messages"].dump();
    EXPECT_EQ(replies[1]["messages"][1]["content"], "second turn");
    // The learner's audio stays on the tracks.
    EXPECT_GT(track(voice_->user_track), 2 * speech_.size() * 16000 / rate_);
}

TEST_F(VoiceSession, StopDuringCaptureEndsIdleWithoutAnError) {
    scripted_recognizer({"x"});
    start(settings());
    ASSERT_TRUE(wait_listening(1));
    // The stop comes during a capture and must not be reported as a failed one. The state goes
    // straight from "listening" to "idle".
    voice_session_stop(*voice_);
    ASSERT_TRUE(wait_for([](const Events &e) { return count_state(e, "idle") == 1; }));
    EXPECT_TRUE(wait_for_sessions(5s));
    EXPECT_EQ(story(events()), (std::vector<std::string>{"listening", "idle"}));
    EXPECT_FALSE(voice_->active->load());
}

TEST_F(VoiceSession, BargeInCutsTheReplyAndTheNextTurnWorks) {
    const fs::path logs = home_.path() / "logs";
    // The log goes into the temporary home because the test reads below which turn was
    // interrupted, and the events do not say so.
    logging::init({.log_dir = logs, .console = nullptr});
    scripted_recognizer({"tell me a story", "thanks"});
    vendor_.set_fallback([](const test::SeenRequest &req) {
        const auto body = json::parse(req.body);
        if (body.value("stream", false) &&
            test::llm_reply::last_user_text(body) == "tell me a story") {
            std::vector<std::string> pieces;
            // Forty pieces at 100 ms each make a stream of about 4 seconds, long enough to be
            // still arriving when the interruption comes.
            for (int i = 0; i < 40; ++i)
                pieces.push_back("Sentence " + std::to_string(i) + ". ");
            return test::llm_reply::openai_stream(pieces, "stop", 100ms);
        }
        return test::FakeLlmServer::echo(req);
    });
    start(settings());
    say(1);
    ASSERT_TRUE(wait_for([](const Events &e) { return count_state(e, "processing") == 1; }));
    // Gives the first sentences time to arrive. The interrupted reply is later expected to begin
    // with "Sentence 0.".
    std::this_thread::sleep_for(400ms);
    const auto cut = std::chrono::steady_clock::now();
    voice_interrupt(*voice_);
    ASSERT_TRUE(wait_listening(2));
    // Less than the 4 seconds or so that the whole stream takes, so the turn cannot have ended
    // just by running out of text.
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 3s);
    say(2);
    ASSERT_TRUE(wait_for([](const Events &e) {
        // The player's own "speaking" has no response, so only the loop's event for the second
        // turn can match.
        for (const auto &p : states_of(e))
            if (p["state"] == "speaking" && p["response"] == "echo: thanks")
                return true;
        return false;
    }));
    stop();
    const std::string log = test::read_file(logs / logging::kLogFileName);
    EXPECT_NE(log.find("[voice] turn 1: reply interrupted"), std::string::npos) << log;
    // The interruption must end with the turn it was meant for. If it stayed raised, the second
    // reply would be cut as well.
    EXPECT_EQ(log.find("[voice] turn 2: reply interrupted"), std::string::npos);
    EXPECT_NE(log.find("[voice] turn 2: transcript +"), std::string::npos);
    // The cut reply is what had arrived: its first sentences only.
    const auto s = story(events());
    EXPECT_TRUE(s[3].starts_with("speaking:tell me a story|Sentence 0.")) << s[3];
    // The shortened reply is what the event carries, so the last of the forty sentences must not
    // be in it.
    EXPECT_EQ(s[3].find("Sentence 39."), std::string::npos);
}

TEST_F(VoiceSession, SavedTurnsArePrivateAndTheirPathTravelsWithTheTranscript) {
    scripted_recognizer({"Hello there."});
    auto s = settings();
    // Setting a folder is what turns saving on. The default settings leave it empty.
    s.recordings = paths::app_data_dir() / kRecordingsFolder;
    start(std::move(s));
    say(1);
    ASSERT_TRUE(wait_listening(2));
    stop();
    json processing;
    // Goes through every state and keeps the last "processing", the event in which the path of the
    // saved audio travels.
    for (const auto &p : states_of(events()))
        if (p["state"] == "processing")
            processing = p;
    ASSERT_TRUE(processing.contains("userAudioPath")) << processing.dump();
    const fs::path path = processing["userAudioPath"].get<std::string>();
    // The name must hold a number of at least 18 digits and nothing else that varies.
    EXPECT_TRUE(
        std::regex_match(path.filename().string(), std::regex(R"(voice_turn_\d{18,}\.wav)")))
        << path;
    EXPECT_EQ(path.parent_path(), paths::app_data_dir() / "recordings");
    EXPECT_TRUE(fs::is_regular_file(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the folder is open to its
    // owner and to nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The system voice chosen is the one needed: without the local model the conversation starts,
// and the replies come from espeak-ng (its 22,050 Hz clip brought to the player's rate).
TEST_F(VoiceSession, TheSystemVoiceSpeaksWithoutTheLocalModel) {
    scripted_recognizer({"Hello there."});
    // Takes away the model that SetUp placed. A session with the local voice would fail at this
    // point, as the start-up test shows.
    fs::remove_all(model_catalog::models_dir());
    const fs::path said = home_.path() / "said.wav";
    save_wav_at_sr(std::vector<float>(2205, 0.5f), 22050, said);
    const fs::path bin = home_.path() / "bin";
    // Replaces the program in the folder that is already alone on the path. It writes its
    // arguments one to a line, reads its input to the end, and copies the clip of 2,205 samples,
    // or 0.1 s at 22,050 Hz, to the path after -w.
    test::scripted_program(bin, "espeak-ng",
                           "printf '%s\\n' \"$@\" > '" + (bin / "args").string() +
                               "'\n/bin/cat > /dev/null\n"
                               "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && /bin/cp '" +
                               said.string() + "' \"$2\"; shift; done");
    auto s = settings("say");
    s.voice_index = 1;
    start(std::move(s));
    say(1);
    ASSERT_TRUE(wait_listening(2));
    stop();
    EXPECT_EQ(story(events()),
              (std::vector<std::string>{"listening", "transcribing", "processing:Hello there.",
                                        "speaking:Hello there.|echo: Hello there.", "listening",
                                        "idle"}));
    const auto played = out_->played();
    ASSERT_FALSE(played.empty());
    // The clip is converted to the device's 24,000 Hz, which moves the samples, so the peak is
    // compared and not a fixed position.
    EXPECT_NEAR(*std::max_element(played.begin(), played.end()), 0.5f, 1e-3);
    EXPECT_TRUE(test::read_file(bin / "args").starts_with("-v\nen-us+m3\n"));
}

TEST_F(VoiceSession, StartUpFailuresGiveOneErrorAndNoIdle) {
    scripted_recognizer({"x"});
    // The cases build on each other and must run in this order. The first takes the model away,
    // the second puts it back and hides espeak-ng, and the third brings espeak-ng back and asks
    // for German, for which the English recognizer model is not enough.
    const struct {
        std::function<void()> arrange;
        std::string language;
        std::string error;
    } cases[] = {
        {[] { fs::remove_all(model_catalog::models_dir()); }, "en",
         "Kokoro model not found in ~/models/"},
        {[&] {
             test::place_model(model_catalog::models_dir());
             espeak_.reset();
             espeak_.emplace("PATH", (home_.path() / "nothing").string());
         },
         "en", kokoro::kEspeakNotFound},
        {[&] { fake_espeak(); }, "de",
         "multilingual-model-missing: no multilingual Whisper model installed (language: de)"},
    };
    // Events pile up over the cases, so each one waits for an error beyond those already seen.
    std::size_t seen = 0;
    for (const auto &c : cases) {
        c.arrange();
        auto s = settings();
        s.language = c.language;
        start(std::move(s));
        ASSERT_TRUE(wait_for([&](const Events &e) { return count_state(e, "error") > seen; }));
        EXPECT_TRUE(wait_for_sessions(5s));
        ++seen;
        // Read after the session has ended, so a late "idle" following the error would show up
        // here as the last state.
        const auto last = states_of(events()).back();
        EXPECT_EQ(last["error"], c.error);
        EXPECT_EQ(count_state(events(), "error"), seen);
        EXPECT_EQ(count_state(events(), "idle"), 0u);
        EXPECT_EQ(count_state(events(), "listening"), 0u);
        EXPECT_FALSE(voice_->active->load());
    }
}

TEST_F(VoiceSession, OfTwoSimultaneousStartsExactlyOneProceeds) {
    scripted_recognizer({"x"});
    // Holds both threads until each has arrived, so the two starts run as close together as
    // possible.
    std::barrier ready(2);
    std::atomic<int> refused{0};
    auto attempt = [&] {
        ready.arrive_and_wait();
        // The error must be caught inside the thread, since an exception that leaves a thread's
        // function ends the program. The counter is atomic because both threads may reach it.
        try {
            start(settings());
        } catch (const Error &e) {
            EXPECT_STREQ(e.what(), kSessionAlreadyActive);
            ++refused;
        }
    };
    std::thread a(attempt), b(attempt);
    a.join();
    b.join();
    EXPECT_EQ(refused.load(), 1);
    ASSERT_TRUE(wait_listening(1));
    // A running session is left alone by a later start.
    EXPECT_THROW(start(settings()), Error);
    EXPECT_TRUE(voice_->active->load());
    stop();
    // The later start was refused too. One "listening" and one "idle" show that neither refused
    // start opened a conversation of its own.
    EXPECT_EQ(count_state(events(), "listening"), 1u);
    EXPECT_EQ(count_state(events(), "idle"), 1u);
}

TEST(SessionSettings, DefaultsAndClamps) {
    // Each check starts from fresh arguments and changes only the fields it is about, so all
    // others keep their defaults.
    auto settle = [](auto change) {
        SessionArgs a;
        change(a);
        return settle_session_settings(std::move(a));
    };
    const auto plain = settle([](SessionArgs &) {});
    EXPECT_EQ(plain.max_tokens, 256u);
    EXPECT_EQ(plain.speed, 1.0f);
    EXPECT_EQ(plain.volume, 1.0f);
    EXPECT_EQ(plain.buffer_delay_ms, 200u);
    EXPECT_EQ(plain.end_of_turn_frames, 50u);
    EXPECT_FALSE(plain.stream_llm);
    EXPECT_FALSE(plain.recordings);
    EXPECT_EQ(plain.cartesia_voice_id, cartesia::resolve_voice_id(std::nullopt));

    // One row below the ranges, one above and one inside: speed stays within 0.5 to 2.0, volume
    // within 0.1 to 3.0 and the delay within 50 to 1000 ms. The third row must come through
    // unchanged.
    const struct {
        std::optional<float> speed, volume;
        std::optional<std::uint32_t> delay;
        float want_speed, want_volume;
        std::uint32_t want_delay;
    } clamps[] = {{0.1f, 0.0f, 0, 0.5f, 0.1f, 50},
                  {9.0f, 10.0f, 5000, 2.0f, 3.0f, 1000},
                  {1.3f, 2.5f, 300, 1.3f, 2.5f, 300}};
    for (const auto &c : clamps) {
        const auto s = settle([&](SessionArgs &a) {
            a.speed = c.speed;
            a.volume = c.volume;
            a.buffer_delay_ms = c.delay;
        });
        EXPECT_EQ(s.speed, c.want_speed);
        EXPECT_EQ(s.volume, c.want_volume);
        EXPECT_EQ(s.buffer_delay_ms, c.want_delay);
    }
    // The names must match exactly: "Quick" with a capital, an empty string and no setting at all
    // give the default of 50 frames.
    for (const auto &[setting, frames] :
         std::vector<std::pair<std::optional<std::string>, std::uint32_t>>{
             {"quick", 30}, {"patient", 83}, {"Quick", 50}, {"", 50}, {std::nullopt, 50}})
        EXPECT_EQ(end_of_turn_frames(setting), frames);
    // The engine name is compared exactly here as well, so "Cartesia" with a capital does not
    // choose the cloud voice.
    for (const char *engine : {"kokoro", "say", "auto", "", "Cartesia"})
        EXPECT_FALSE(settle([&](SessionArgs &a) { a.tts_engine = engine; }).cloud_voice())
            << engine;
    EXPECT_TRUE(settle([](SessionArgs &a) { a.tts_engine = "cartesia"; }).cloud_voice());
    EXPECT_EQ(settle([](SessionArgs &a) { a.save_turns = true; }).recordings,
              paths::app_data_dir() / "recordings");
}

TEST_F(VoiceSession, CommandsRefuseACloudVoiceWithoutCredentialAndKeepTheDocument) {
    test::ScopedEnv no_proxy("NORVANE_PROXY_URL", "/");
    test::ScopedEnv no_key("CARTESIA_API_KEY", std::nullopt);
    {
        // Puts 100 samples on the track as if left by an earlier conversation. The refused start
        // must find the missing credential before it clears the tracks.
        std::lock_guard lock(voice_->user_track->mu);
        voice_->user_track->append(std::vector<float>(100, 0.5f));
    }
    auto o = call("voice_session_start",
                  json{{"systemPrompt", "S"},
                       {"initialMessages", {{{"role", "user"}, {"content", "hi"}}}},
                       {"ttsEngine", "cartesia"}});
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.value, cartesia::auth_not_set_text());
    EXPECT_FALSE(voice_->active->load());
    EXPECT_EQ(track(voice_->user_track), 100u) << "the tracks are kept";

    // This request names no cloud voice, so the missing credential is not the reason for the
    // refusal. The message without "content" is.
    EXPECT_FALSE(call("voice_session_start",
                      json{{"systemPrompt", "S"}, {"initialMessages", {{{"role", "user"}}}}})
                     .ok);
    EXPECT_FALSE(voice_->active->load());

    // The text is stored without its outer spaces. The call below, with no text, clears it again
    // instead of leaving the old draft.
    ok("voice_set_doc_context", json{{"text", "  my draft "}});
    EXPECT_EQ(voice_->doc_context->text, "my draft");
    ok("voice_set_doc_context", json::object());
    EXPECT_EQ(voice_->doc_context->text, std::nullopt);
}

TEST_F(VoiceSession, ACloudTurnSpeaksOverTheSocketAndMetersIt) {
    espeak_.reset(); // the cloud voice needs no phonemizer, and the test authority needs the path
    ASSERT_TRUE(test::TestCa::instance().ok()) << test::TestCa::instance().error();
    http::set_trusted_ca_file(test::TestCa::instance().ca_file());
    FakeProxy proxy;
    test::FakeWsServer socket;
    // Optional so that the address can change while the session runs. The later turns depend on
    // the session reading it again when it reconnects.
    std::optional<test::ScopedEnv> base;
    base.emplace("CARTESIA_BASE_URL", socket.base_url());
    // The fixture's device runs at 24,000 Hz and this one at 44,100. SetUp already took its
    // provider from the old device, so the output is set again.
    out_ = audio_fake::FakeOutput::make({{44100, 1}, 441, 50.0});
    io_.output = out_->provider();
    scripted_recognizer({"one", "two", "three", "four"});

    auto s = settings("cartesia");
    s.speed = 1.2f;
    s.volume = 1.005f;
    s.access_token = "jwt";
    start(std::move(s));
    say(1);
    ASSERT_TRUE(wait_listening(2));
    {
        const auto sent = socket.messages();
        // At least one message with text and the closing one, which carries "continue" as false.
        // Checking the count first keeps the lookups below in range.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0]["transcript"], "echo: one");
        // Only the speed is sent. A volume of 1.005 is close enough to 1 to be left out, as in a
        // preview.
        EXPECT_EQ(sent[0]["generation_config"], (json{{"speed", 1.2}}));
        EXPECT_EQ(sent[0]["max_buffer_delay_ms"], 200);
        EXPECT_EQ(sent.back()["continue"], false);
    }
    meter_.flush_now("jwt");
    const auto usage = proxy.usage();
    ASSERT_EQ(usage.size(), 1u);
    // The nine units are the characters of the spoken reply, "echo: one".
    EXPECT_EQ(json::parse(usage[0].body),
              json::parse(R"({"events":[{"service":"cartesia","units":9,"count":1}]})"));

    // The vendor hangs up during the reply: the reply still counts.
    socket.set_script([](test::FakeWsServer::Conn &c, const json &) { c.close(); });
    say(2);
    ASSERT_TRUE(wait_listening(3));
    // The next ping fails and so does the reconnection: the turn is taken back.
    int port = 0;
    ::close(test::listen_on_loopback(port));
    // The port was opened and closed again at once, so nothing listens there and a connection is
    // refused.
    base.emplace("CARTESIA_BASE_URL", "https://127.0.0.1:" + std::to_string(port));
    say(3);
    ASSERT_TRUE(wait_listening(4));
    // The address and the normal script are both restored before the fourth turn, which must
    // recover within the same session.
    base.emplace("CARTESIA_BASE_URL", socket.base_url());
    socket.set_script(&test::FakeWsServer::vendor);
    say(4);
    ASSERT_TRUE(wait_listening(5));
    stop();
    // This fixture's TearDown leaves the trusted CA file alone, so the test puts it back itself.
    http::set_trusted_ca_file("");

    const auto st = story(events());
    // Turns one, two and three take entries 0 to 3, 4 to 8 and 9 to 12. The fourth starts at 13,
    // and its "processing" is entry 15.
    ASSERT_GE(st.size(), 16u) << json(st).dump();
    EXPECT_EQ(st[3], "speaking:one|echo: one");
    EXPECT_EQ(st[7], "error:Cartesia TTS: Cartesia WS closed by server");
    // The reply was complete before it was sent to the voice, so the turn still ends with its text
    // after the socket error and stays in the history.
    EXPECT_EQ(st[8], "speaking:two|echo: two");
    EXPECT_TRUE(st[12].starts_with("error:Cartesia WS: Cartesia WS connect: ")) << st[12];
    EXPECT_EQ(st[13], "listening");
    const auto replies = reply_requests();
    std::vector<json> whole;
    for (const auto &r : vendor_.requests()) {
        auto body = json::parse(r.body);
        // Whole replies ask for no stream, just like the read-aheads. What tells them apart is the
        // limit of one token on a read-ahead.
        if (body["max_tokens"] != 1)
            whole.push_back(body);
    }
    // Three replies for four turns: the third failed at the socket before the model was asked.
    ASSERT_EQ(whole.size(), 3u) << "no reply for the third turn " << json(st).dump();
    EXPECT_NEAR(whole[0]["temperature"].get<double>(), 0.7, 1e-6);
    // The system prompt, two finished turns of two messages each, and "four" make six. The third
    // turn's words have been removed.
    EXPECT_EQ(whole[2]["messages"].size(), 6u) << whole[2]["messages"].dump();
    EXPECT_EQ(whole[2]["messages"][5]["content"], "four");
    // The two errors did not end the conversation, so "idle" comes once, from the stop.
    EXPECT_EQ(count_state(events(), "idle"), 1u);
}

TEST_F(VoiceSession, ATurnThroughTheRealRecognizer) {
    if (!fs::exists("/usr/share/pocketsphinx/model/en-us"))
        GTEST_SKIP() << "PocketSphinx's English model is not installed";
    // No recognizer is scripted here, so WHISPER_CLI_BIN is left as it was and the session has to
    // find one by itself.
    start(settings());
    say(1);
    ASSERT_TRUE(wait_listening(2));
    stop();
    const auto s = story(events());
    ASSERT_GE(s.size(), 3u);
    // What is really heard may vary, so only the state is checked and not the words.
    EXPECT_TRUE(s[2].starts_with("processing:")) << json(s).dump();
    // Asserts first because the next line follows the pointer. The backend is still in the cache
    // after the session has ended.
    ASSERT_NE(voice_->stt_cache->backend, nullptr);
    EXPECT_TRUE(voice_->stt_cache->backend->is_embedded());
}

} // namespace
} // namespace lumora::voice_chat
