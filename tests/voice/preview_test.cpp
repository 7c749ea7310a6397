/*
 * Runs voice previews against a temporary home, a fake audio device and loopback servers, and
 * checks both what is heard and what is sent out. A request goes through voice_tts_preview, which
 * speaks with the local model, with espeak-ng or with the cloud voice, and the fixture turns the
 * outcome into a string that each test compares. The cloud tests point environment variables at a
 * TLS server playing the vendor and, where tokens matter, at a fake proxy that also records usage
 * reports. The stop tests run the preview on a second thread and must see it playing before they
 * raise the stop.
 */
#include "voice/preview.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/access_token_client.hpp"
#include "http/client.hpp"
#include "platform/audio_fake.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "support/fake_http_server.hpp"
#include "support/kokoro_fixture.hpp"
#include "support/tls_fixture.hpp"
#include "voice/recording.hpp"

namespace lumora::voice_chat {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a complete raw HTTP reply. The length is taken from the body, so the client knows where
// it ends. Every status other than 200 gets the reason "Unauthorized", which fits the 401 used
// here; another code would need its own words.
std::string octets(int status, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Unauthorized") +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// `seconds` of the cloud voice's samples at 0.25.
std::string cloud_audio(double seconds) {
    const float v = 0.25f;
    std::string bytes;
    // The product is cut to whole samples of four bytes each: 30.0 seconds gives 1,323,000
    // samples, or 5,292,000 bytes.
    const auto n = static_cast<std::size_t>(seconds * 44100);
    for (std::size_t i = 0; i < n; ++i)
        bytes.append(reinterpret_cast<const char *>(&v), 4);
    return bytes;
}

// The maker's proxy: service tokens (or a refusal) and the usage meter.
struct FakeProxy {
    test::FakeHttpServer server;
    // The token handler reads this when a request arrives, so a test can switch from refusal to
    // success on a running proxy. It is atomic because the handler runs on the server's thread.
    std::atomic<int> token_status{200};
    test::ScopedEnv env{"NORVANE_PROXY_URL", std::nullopt};
    // The server is declared before env, so its address exists when env is built, and env is gone
    // before the server is. The initializer here takes the place of env's default. The token
    // client is cleared at both ends of the proxy's life, so one test's token does not reach the
    // next.
    FakeProxy() : env("NORVANE_PROXY_URL", server.url()) {
        access_token_client::clear();
        server.post("/v1/token", [this](const httplib::Request &, httplib::Response &res) {
            res.status = token_status;
            res.set_content(R"({"token":"svc-1"})", "application/json");
        });
        server.post("/v1/usage", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("{}", "application/json");
        });
    }
    ~FakeProxy() { access_token_client::clear(); }
    // Token requests are recorded by the same server, so the list is filtered by path. An empty
    // result means that no usage report has arrived so far.
    std::vector<test::SeenRequest> usage() {
        std::vector<test::SeenRequest> out;
        for (auto &r : server.requests())
            if (r.path == "/v1/usage")
                out.push_back(r);
        return out;
    }
};

class Preview : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(models_);
        ASSERT_TRUE(test::TestCa::instance().ok()) << test::TestCa::instance().error();
        http::set_trusted_ca_file(test::TestCa::instance().ca_file());
    }
    // The trusted CA file is set through a free function and outlives the fixture, so it has to be
    // put back by hand.
    void TearDown() override {
        http::set_trusted_ca_file("");
        fs::remove_all(models_);
    }
    // espeak-ng that writes a short WAV wherever it is asked to.
    test::ScopedEnv speaking_espeak() {
        // The clip is 240 samples at 24,000 Hz, or 10 ms. The script walks its arguments and, on
        // meeting -w, copies the clip to the path that follows. The caller must hold the returned
        // ScopedEnv for as long as the fake is needed.
        const fs::path wav = home_.path() / "said.wav";
        save_wav_at_sr(std::vector<float>(240, 0.5f), 24000, wav);
        return test::fake_espeak(bin_, "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && /bin/cp '" +
                                           wav.string() + "' \"$2\"; shift; done");
    }
    // Folds both outcomes into one string: "null" when the preview returns, the exception's text
    // when it throws. A test can then compare success and failure the same way.
    std::string run(const PreviewRequest &request, const std::string &language = "en") {
        try {
            voice_tts_preview(state_, request, language, io_);
        } catch (const std::exception &e) {
            return e.what();
        }
        return "null";
    }
    static PreviewRequest cloud(std::string text = "Hello there.") {
        PreviewRequest r;
        r.text = std::move(text);
        r.tts_engine = "cartesia";
        r.access_token = "jwt";
        return r;
    }

    // The order of these members matters: home_ comes first because models_ and bin_ are worked
    // out from it, and out_ and meter_ come before io_, which takes a provider from one and the
    // address of the other.
    test::TempHome home_;
    fs::path models_ = model_catalog::models_dir();
    fs::path bin_ = home_.path() / "bin";
    VoiceChatState state_;
    std::shared_ptr<audio_fake::FakeOutput> out_ =
        audio_fake::FakeOutput::make({{44100, 1}, 441, 50.0});
    usage_reporter::Reporter meter_;
    PreviewIo io_{out_->provider(), &meter_};
};

TEST_F(Preview, EnginesByExactNameAndTheGreetingWhenTheLocalVoiceFails) {
    auto espeak = speaking_espeak();
    // None of these names is exactly "cartesia", so each one goes to the local voice. No model has
    // been placed, so that voice fails, the reason goes to stderr, and the system voice speaks
    // instead.
    for (const char *engine : {"Cartesia", "kokoro", "auto", ""}) {
        PreviewRequest r;
        r.text = "Good *laughs* morning";
        r.tts_engine = engine;
        r.voice_index = 3;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(r), "null") << engine;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[voice_preview] TTS failed: Kokoro model not found in ~/models/\n");
        // The fallback speaks a fixed greeting and not the request's text, so the laughing line
        // must not show up here.
        EXPECT_EQ(test::read_file(bin_ / "stdin"), "Hello, I'm your language coach.\n") << engine;
        EXPECT_TRUE(test::read_file(bin_ / "args").starts_with("-v\nen-us+f2\n")) << engine;
    }
    // The system voice itself, with the text prepared and the speed clamped to 2.0.
    PreviewRequest say;
    say.text = "Good *laughs* morning";
    say.tts_engine = "say";
    say.speed = 5.0f;
    EXPECT_EQ(run(say), "null");
    EXPECT_EQ(test::read_file(bin_ / "stdin"), "Good haha, morning\n");
    EXPECT_TRUE(test::read_file(bin_ / "args").starts_with("-v\nen-us+f3\n-s\n400\n"));
    // In the study language's voice, with the chosen voice's variant.
    EXPECT_EQ(run(say, "fr"), "null");
    EXPECT_TRUE(test::read_file(bin_ / "args").starts_with("-v\nfr+f3\n")) << "fr";
    // The greeting failing as well is the answer.
    test::ScopedEnv none("PATH", (bin_ / "none").string());
    // PATH now names a folder that does not exist. With "say" chosen there is no other voice to
    // fall back on, so the error text reaches the caller.
    EXPECT_EQ(run(say), "say: espeak-ng not found (apt install espeak-ng)");
}

TEST_F(Preview, LocalVoiceTakesTheClampedSpeedAndVolume) {
    test::place_model(models_);
    auto espeak = test::fake_espeak(bin_, "printf 'h\\xc9\\x99l'");
    // The device runs at 24,000 Hz instead of the fixture's 44,100, because single samples are
    // compared below and a rate conversion would change them.
    auto local = audio_fake::FakeOutput::make({{24000, 1}, 480, 50.0});
    io_.device = local->provider();
    PreviewRequest r;
    r.text = "One.";
    r.speed = 5.0f;  // 2.0
    r.volume = 0.0f; // 0.1
    ASSERT_EQ(run(r), "null");
    const auto played = local->played();
    ASSERT_GE(played.size(), 3u);
    // The stand-in model's waveform starts [0.01, 0.01, speed], here times the volume.
    EXPECT_NEAR(played[0], 0.001f, 1e-6);
    // Speed 5.0 becomes 2.0 and volume 0.0 becomes 0.1, so the third sample is 2.0 * 0.1 = 0.2.
    EXPECT_NEAR(played[2], 0.2f, 1e-6);
}

TEST_F(Preview, CloudRequestCarriesOnlyTheVolumeAndTheNormalizersSettings) {
    // A proxy address of "/" counts as no proxy, which leaves the API key as the credential. The
    // spaces around the key below must be gone from the header.
    test::ScopedEnv no_proxy("NORVANE_PROXY_URL", "/");
    test::ScopedEnv key("CARTESIA_API_KEY", " sk-9 ");
    test::TlsHttpServer vendor([](const auto &) { return octets(200, cloud_audio(0.01)); });
    test::ScopedEnv base("CARTESIA_BASE_URL", vendor.url());
    struct Case {
        std::string text;
        float speed, volume;
        // The rows show what reaches the vendor: a volume of 1.005 is close enough to 1 to be left
        // out, 3.0 is cut to 2.0, and the request's speed of 0.5 is never sent. The 0.9 comes from
        // the text with the dots.
        std::string generation; // "" for none
    } cases[] = {
        {"Hello there.", 1.0f, 1.005f, ""},
        {"Well... fine.", 0.5f, 1.0f, R"({"speed":0.9})"},
        {"Hello there.", 0.5f, 1.5f, R"({"volume":1.5})"},
        {"Hello there.", 1.0f, 3.0f, R"({"volume":2.0})"},
    };
    for (const auto &c : cases) {
        auto r = cloud(c.text);
        r.speed = c.speed;
        r.volume = c.volume;
        r.cartesia_voice_id = "no-such-voice";
        ASSERT_EQ(run(r, "fr"), "null") << c.text;
        const auto seen = vendor.requests().back();
        EXPECT_NE(seen.head.find("X-API-Key: sk-9\r\n"), std::string::npos);
        const auto body = nlohmann::json::parse(seen.body);
        EXPECT_EQ(body.contains("generation_config") ? body["generation_config"].dump() : "",
                  c.generation)
            << c.text << " " << c.volume;
        EXPECT_EQ(body["language"], "fr");
        EXPECT_EQ(body["voice"]["id"], "f786b574-daa5-4673-aa0c-cbe3e8534c02");
    }
    // The first case asked for volume 1.005, yet its samples play at 0.25 and not 0.25125: the
    // volume is not applied a second time on this side.
    EXPECT_NEAR(out_->played().at(5), 0.25f, 1e-6);

    // Neither proxy nor key.
    test::ScopedEnv no_key("CARTESIA_API_KEY", std::nullopt);
    EXPECT_EQ(run(cloud()), "Cartesia auth not set: configure NORVANE_PROXY_URL (preferred) or "
                            "CARTESIA_API_KEY in config/dev.env");
}

TEST_F(Preview, ProxyTokenFailureIsTheAnswerAndNothingIsMetered) {
    FakeProxy proxy;
    proxy.token_status = 401;
    test::ScopedEnv key("CARTESIA_API_KEY", "sk-9"); // not tried while the proxy is configured
    test::TlsHttpServer vendor([](const auto &) { return octets(200, cloud_audio(0.01)); });
    test::ScopedEnv base("CARTESIA_BASE_URL", vendor.url());
    EXPECT_EQ(run(cloud()), "AUTH_REQUIRED: sign in to use cloud voice");
    EXPECT_TRUE(vendor.requests().empty());
    // A vendor refusal: nothing played, nothing metered.
    proxy.token_status = 200;
    test::TlsHttpServer refusing([](const auto &) { return octets(401, "no"); });
    test::ScopedEnv refusing_base("CARTESIA_BASE_URL", refusing.url());
    EXPECT_EQ(run(cloud()), "Cartesia API 401 Unauthorized: no");
    // Flushing first makes the empty list below mean that nothing was recorded, not that a report
    // was still waiting.
    meter_.flush_now("jwt");
    EXPECT_TRUE(proxy.usage().empty());
    EXPECT_EQ(out_->streams_opened(), 0u);
}

TEST_F(Preview, StopCutsAnAbortableCloudPreviewWhichIsStillMetered) {
    FakeProxy proxy;
    test::TlsHttpServer vendor([](const auto &) { return octets(200, cloud_audio(30.0)); });
    test::ScopedEnv base("CARTESIA_BASE_URL", vendor.url());
    auto realtime = audio_fake::FakeOutput::make({{44100, 1}, 441, 1.0});
    io_.device = realtime->provider();

    auto r = cloud("Hello *laughs* there.");
    r.abortable = true;
    state_.preview_stop->store(true); // left raised by an earlier stop: lowered at the start
    auto done = std::async(std::launch::async, [&] { return run(r); });
    // The preview lowers the stop flag as it starts, so a stop raised before playback could be
    // lost. Waiting for sound puts the stop after that point.
    ASSERT_TRUE(realtime->wait_playing(10s));
    std::this_thread::sleep_for(100ms);
    voice_session_stop(state_);
    // Cut well before the 30 s of audio end (how soon is the benchmarks' business).
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), "null");
    EXPECT_LT(realtime->clock_seconds(), 20.0);
    // The vendor is given the proxy's service token, while the user's own "jwt" goes with the
    // usage report.
    EXPECT_NE(vendor.requests().at(0).head.find("X-API-Key: svc-1\r\n"), std::string::npos);

    meter_.flush_now("jwt");
    const auto usage = proxy.usage();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].authorization, "Bearer jwt");
    // The prepared text, "Hello haha, there.", counted in characters.
    EXPECT_EQ(nlohmann::json::parse(usage[0].body),
              nlohmann::json::parse(R"({"events":[{"service":"cartesia","units":18,"count":1}]})"));
}

TEST_F(Preview, StopLeavesAPreviewThatIsNotAbortable) {
    FakeProxy proxy;
    test::TlsHttpServer vendor([](const auto &) { return octets(200, cloud_audio(0.3)); });
    test::ScopedEnv base("CARTESIA_BASE_URL", vendor.url());
    auto realtime = audio_fake::FakeOutput::make({{44100, 1}, 441, 1.0});
    io_.device = realtime->provider();
    auto done = std::async(std::launch::async, [&] { return run(cloud()); });
    ASSERT_TRUE(realtime->wait_playing(10s));
    voice_session_stop(state_);
    EXPECT_EQ(done.get(), "null");
    // The slack of 11 ms is just over the 10 ms that 441 samples last at 44,100 Hz.
    EXPECT_GE(realtime->clock_seconds(), 0.3 - 0.011);
}

} // namespace
} // namespace lumora::voice_chat
