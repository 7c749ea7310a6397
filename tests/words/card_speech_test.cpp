// Card fronts and example sentences spoken by the card voice: stored and cached clips, the cloud
// voice behind a loopback proxy and vendor, the system voice and the live fallback.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "cards/content_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "cloud/access_token_client.hpp"
#include "db/database.hpp"
#include "http/client.hpp"
#include "platform/audio_fake.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "support/card_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/kokoro_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "support/tls_fixture.hpp"
#include "voice/card_tts.hpp"
#include "voice/cartesia.hpp"
#include "voice/recording.hpp"
#include "voice/speech.hpp"
#include "words/card_audio.hpp"

namespace lumora::vocabulary::card_audio {
namespace {
namespace fs = std::filesystem;

// A stored answer card with these example sentences (a JSON array).
std::string answer(const std::string &examples) {
    // The examples go in as raw JSON without quoting or escaping, so the caller must pass a
    // complete array such as ["a","b"].
    return R"({"definition":"d","contextualMeaning":"c","exampleSentences":)" + examples +
           R"(,"spokenAnswer":"s"})";
}

// Content-Length is taken from the body actually sent, so a body cut short by a test still arrives
// as a complete HTTP response, and the client has to notice the bad audio by itself.
std::string octets(int status, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Server Error") +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// 10 ms of the cloud voice at 0.25.
std::string cloud_audio() {
    const float v = 0.25f;
    std::string bytes;
    // 441 samples at 44,100 a second make 10 ms, and at four bytes each the body is 1,764 bytes.
    // Dropping one byte leaves 1,763, which no longer divides into whole floats.
    for (int i = 0; i < 441; ++i)
        bytes.append(reinterpret_cast<const char *>(&v), 4);
    return bytes;
}

// The maker's proxy: service tokens and the usage meter.
struct FakeProxy {
    // The server must be declared before the variable that carries its address: members are built
    // in this order and destroyed in reverse, so the environment is restored before the server
    // goes away. The constructor's initializer for env replaces the default one written here.
    test::FakeHttpServer server;
    test::ScopedEnv env{"NORVANE_PROXY_URL", std::nullopt};
    FakeProxy() : env("NORVANE_PROXY_URL", server.url()) {
        // The token cache outlives a single proxy, so it is cleared on both construction and
        // destruction. Otherwise a token fetched in one test would satisfy the next one without a
        // request.
        access_token_client::clear();
        server.post("/v1/token", [](const httplib::Request &req, httplib::Response &res) {
            if (req.get_header_value("Authorization").empty()) {
                res.status = 401;
                return;
            }
            res.set_content(R"({"token":"svc-1"})", "application/json");
        });
        server.post("/v1/usage", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("{}", "application/json");
        });
    }
    ~FakeProxy() { access_token_client::clear(); }
    // Picks the usage reports out of everything the proxy received, in order of arrival; token
    // requests are left out, so an empty result means that nothing was metered.
    std::vector<nlohmann::json> usage() {
        std::vector<nlohmann::json> out;
        for (auto &r : server.requests())
            if (r.path == "/v1/usage")
                out.push_back(nlohmann::json::parse(r.body));
        return out;
    }
};

// Gives each test its own home, card database, fake system voice, TLS vendor and fake output
// device. The helpers turn a call into a string to compare, and the tests then look at what
// reached the vendor, the fake espeak, the card row and the output. Member order matters here:
// later members take paths, addresses and pointers from earlier ones.
class CardSpeech : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::TestCa::instance().ok()) << test::TestCa::instance().error();
        // The vendor's certificate comes from the test authority, so this has to be set before the
        // first cloud request or the TLS handshake would be refused.
        http::set_trusted_ca_file(test::TestCa::instance().ca_file());
        fs::create_directories(paths::app_data_dir());
        db_.emplace(db::Database::open((paths::app_data_dir() / "cards.db").string()));
        media_ = test::add_video(*db_, "/v/talk.mp4");
        // The system voice writes a short clip wherever it is asked to.
        const fs::path said = home_.path() / "said.wav";
        // 240 samples at 24,000 a second are 10 ms. The file has to exist before the fake espeak
        // runs, because its script copies it to whatever path follows -w.
        voice_chat::save_wav_at_sr(std::vector<float>(240, 0.5f), 24000, said);
        // The script stays; PATH is set by path_ for the whole test.
        (void)test::fake_espeak(bin_, "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && "
                                      "/bin/cp '" +
                                          said.string() + "' \"$2\"; shift; done");
    }
    void TearDown() override { http::set_trusted_ca_file(""); }

    std::string card(const std::optional<std::string> &generated = std::nullopt) {
        // The cue number grows with each call, so several cards made in one test stand on
        // different cues of the same video.
        auto c = test::new_card(media_, "run", ++cue_);
        c.generated_sentence = generated;
        return test::store(*db_, c);
    }
    std::string run(const std::function<void()> &f) {
        try {
            f();
        } catch (const std::exception &e) {
            // The exception's message becomes the result and success becomes "null", so one string
            // comparison covers both outcomes. Something thrown that is not a std::exception
            // passes through and fails the test.
            return e.what();
        }
        return "null";
    }
    std::string front(const std::string &id, bool force, std::optional<std::string> jwt = "jwt") {
        return run([&] { speak_card(*db_, id, jwt, force, io_); });
    }
    std::string example(const std::string &id, std::uint32_t index) {
        return run([&] { speak_example(*db_, id, index, "jwt", io_); });
    }
    std::optional<std::string> stored_clip(const std::string &id) {
        // Reads the row again on each call, so the answer is what is stored now and not what the
        // card held when it was created.
        return db::vocab_get_card(*db_, id).audio_path;
    }
    // Every vendor request's JSON body.
    std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> out;
        for (const auto &r : vendor_.requests())
            out.push_back(nlohmann::json::parse(r.body));
        return out;
    }

    test::TempHome home_;
    fs::path bin_ = home_.path() / "bin";
    // The fake directory goes in front, so its espeak is found before an installed one, while the
    // rest of the old PATH keeps ordinary tools reachable. The old value is read before the
    // variable is changed.
    test::ScopedEnv path_{"PATH", bin_.string() + ":" + std::getenv("PATH")};
    std::optional<db::Database> db_;
    std::int64_t media_ = 0;
    std::int64_t cue_ = 0;
    // Both switches are atomic because the vendor's handler reads them while serving a request,
    // apart from the test body that sets them. They are declared before the server so that they
    // outlive it.
    std::atomic<int> vendor_status_{200};
    std::atomic<bool> odd_bytes_{false};
    test::TlsHttpServer vendor_{[this](const auto &) {
        std::string body = cloud_audio();
        if (odd_bytes_)
            body.pop_back();
        return octets(vendor_status_, vendor_status_ == 200 ? body : "boom");
    }};
    test::ScopedEnv base_{"CARTESIA_BASE_URL", vendor_.url()};
    std::shared_ptr<audio_fake::FakeOutput> out_ =
        audio_fake::FakeOutput::make({{44100, 1}, 441, 50.0});
    usage_reporter::Reporter meter_;
    // Holds the address of the meter and the provider of the fake output, so both must be declared
    // above it and stay alive as long as it is used.
    Io io_{out_->provider(), &audio_input::default_input_device, &meter_, std::nullopt};
};

TEST_F(CardSpeech, StoredFrontClipOutlivesVoiceChangesUntilRegenerated) {
    FakeProxy proxy;
    voice_chat::card_tts_set_spec("cartesia", 0, 1.0, 1.0, std::nullopt);
    const auto id = card("We ran home.");
    ASSERT_EQ(front(id, false), "null");
    ASSERT_EQ(vendor_.requests().size(), 1u);
    const auto first = stored_clip(id);
    // A plain WAV header takes 44 bytes, so a larger file shows that samples were stored and not
    // just a header.
    ASSERT_TRUE(first && fs::file_size(*first) > 44);
    EXPECT_EQ(requests()[0]["transcript"], "We ran home.");
    EXPECT_NEAR(out_->played().at(10), 0.25f, 1e-3);

    // Another engine and voice: the stored clip still plays, nothing is synthesized or spoken.
    voice_chat::card_tts_set_spec("say", 3, 1.5, 1.0, std::nullopt);
    ASSERT_EQ(front(id, false), "null");
    EXPECT_EQ(vendor_.requests().size(), 1u);
    // The fake espeak writes its arguments to this file when it runs, so its absence proves that
    // the system voice was not started.
    EXPECT_FALSE(fs::exists(bin_ / "args"));

    // Regenerating with the system voice speaks with its voice and speed; the clip stays stored.
    ASSERT_EQ(front(id, true), "null");
    const auto args = test::read_file(bin_ / "args");
    // Arguments are recorded one per line. Card speed 1.5 arrives as -s 300, and voice 3 as the
    // name that system_voice_name gives for it.
    EXPECT_NE(args.find(std::string("-v\n") + voice_chat::system_voice_name(3) + "\n-s\n300\n"),
              std::string::npos)
        << args;
    EXPECT_EQ(test::read_file(bin_ / "stdin"), "We ran home.\n");
    EXPECT_EQ(stored_clip(id), first);

    // Regenerating with the cloud voice and another voice makes and stores a new clip.
    voice_chat::card_tts_set_spec("cartesia", 0, 1.0, 1.0, std::string(cartesia::kVoices[2].id));
    ASSERT_EQ(front(id, true), "null");
    EXPECT_EQ(vendor_.requests().size(), 2u);
    const auto second = stored_clip(id);
    ASSERT_TRUE(second);
    // The new clip has another path, so comparing paths is enough to tell a fresh clip from the
    // kept one.
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::exists(*second));
    EXPECT_FALSE(fs::exists(*first)); // the superseded clip is pruned
    EXPECT_EQ(requests()[1]["voice"]["id"], std::string(cartesia::kVoices[2].id));

    // Usage: once per synthesized clip, with the characters sent.
    meter_.flush_now("jwt");
    const auto usage = proxy.usage();
    // Two clips were synthesized from "We ran home.", which has 12 characters, so the single event
    // carries 24 units and a count of 2. Replaying the stored clip and speaking through espeak add
    // nothing.
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0],
              nlohmann::json::parse(R"({"events":[{"service":"cartesia","units":24,"count":2}]})"));
}

// The voice follows the card's language: a French card gets espeak-ng's French voice with the
// chosen variant, from the system voice and in place of the English-only local voice alike.
TEST_F(CardSpeech, AFrenchCardIsSpokenWithAFrenchVoice) {
    db_->setting_set("target_language", "fr");
    const auto id = card("Nous courons.");
    // The local voice is there, and would be chosen for an English card.
    const fs::path model = test::place_model(model_catalog::models_dir());
    // Deletes the model on any way out of the test, including the early return of a failed ASSERT,
    // so that it does not stay behind and make the local voice available elsewhere.
    struct Remove {
        fs::path p;
        ~Remove() { fs::remove(p); }
    } remove{model};
    // Without this check the "kokoro" round would prove nothing: an unavailable local voice could
    // lead to the system voice for that reason alone.
    ASSERT_TRUE(voice_chat::kokoro_available());
    for (const char *engine : {"say", "kokoro"}) {
        voice_chat::card_tts_set_spec(engine, 1, 1.0, 1.0, std::nullopt);
        // Clears the record of the previous round, so the arguments read below must come from this
        // one. The same card can be spoken again without force because the system voice stores no
        // clip on it.
        fs::remove(bin_ / "args");
        ASSERT_EQ(front(id, false), "null") << engine;
        const auto args = test::read_file(bin_ / "args");
        EXPECT_TRUE(args.starts_with("-v\nfr+m3\n")) << engine << ": " << args;
        EXPECT_EQ(test::read_file(bin_ / "stdin"), "Nous courons.\n");
    }
    // English keeps the chosen voice itself.
    db_->setting_set("target_language", "en");
    voice_chat::card_tts_set_spec("say", 1, 1.0, 1.0, std::nullopt);
    ASSERT_EQ(front(id, false), "null");
    EXPECT_TRUE(test::read_file(bin_ / "args").starts_with("-v\nen-us+m3\n"));
    // The chosen voice supplies the variant and the language the base: voice 0 gives f3 in both
    // lines, zh maps to cmn, and an unknown code falls back to en-us.
    EXPECT_EQ(voice_chat::system_voice_for(0, "zh"), "cmn+f3");
    EXPECT_EQ(voice_chat::system_voice_for(0, "xx"), "en-us+f3");
}

TEST_F(CardSpeech, ExampleClipsAreFoundByNameAndVolumeOnlyChangesTheGain) {
    FakeProxy proxy;
    voice_chat::card_tts_set_spec("cartesia", 0, 1.5, 1.0, std::nullopt);
    const auto id = card();
    db::vocab_set_cached_answer(*db_, id, answer(R"(["They run... fast.","A run."])"));
    ASSERT_EQ(example(id, 0), "null");
    // The second call has to be served from the cached file, which is why one vendor request is
    // expected after two plays.
    ASSERT_EQ(example(id, 0), "null");
    ASSERT_EQ(vendor_.requests().size(), 1u);
    // "..." slows the cloud voice; the card speed is not sent.
    EXPECT_EQ(requests()[0]["generation_config"], nlohmann::json::parse(R"({"speed":0.9})"));
    const auto cache = voice_chat::tts_cache_dir();
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(cache))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    // The name starts with the card's id and the example's index. What follows is left open, so
    // only the prefix is compared.
    EXPECT_EQ(names[0].rfind(id + "-ex0-", 0), 0u) << names[0];

    voice_chat::card_tts_set_spec("cartesia", 0, 1.5, 2.0, std::nullopt);
    // Played samples pile up across calls, so the length before this play marks where its samples
    // begin. Volume 2.0 turns the cached 0.25 into 0.5 while the file name and the request count
    // stay the same.
    const auto before = out_->played().size();
    ASSERT_EQ(example(id, 0), "null");
    EXPECT_EQ(vendor_.requests().size(), 1u);
    EXPECT_TRUE(fs::exists(cache / names[0]));
    EXPECT_NEAR(out_->played().at(before + 10), 0.5f, 1e-3);
    EXPECT_FALSE(stored_clip(id)); // examples write nothing on the card

    meter_.flush_now("jwt");
    ASSERT_EQ(proxy.usage().size(), 1u);
    // Three plays came from one synthesis, so the count is 1: usage follows synthesis, not
    // playback.
    EXPECT_EQ(proxy.usage()[0]["events"][0]["count"], 1);
}

TEST_F(CardSpeech, ExampleTextFailures) {
    voice_chat::card_tts_set_spec("say", 0, 1.0, 1.0, std::nullopt);
    const auto none = card();
    const auto broken = card();
    db::vocab_set_cached_answer(*db_, broken, "not json");
    const auto three = card();
    db::vocab_set_cached_answer(*db_, three, answer(R"(["a","b","c"])"));
    EXPECT_EQ(example(none, 0), "card has no generated answer yet");
    // Only the fixed prefix is compared, because the rest of the message comes from the parser.
    EXPECT_EQ(example(broken, 0).rfind("cached answer is unreadable: ", 0), 0u);
    // With three sentences the valid indexes run from 0 to 2, so 3 is the first one refused and 2
    // below is the last one accepted.
    EXPECT_EQ(example(three, 3), "card has no example sentence at index 3");
    EXPECT_EQ(example(three, 2), "null");
    EXPECT_EQ(test::read_file(bin_ / "stdin"), "c\n");
}

TEST_F(CardSpeech, CloudFailuresFallBackToLiveSpeechUnmetered) {
    FakeProxy proxy;
    voice_chat::card_tts_set_spec("cartesia", 4, 1.25, 1.0, std::nullopt);
    std::mutex mu;
    std::vector<std::string> spoken;
    voice_chat::ScopedSpeechStandIns live(
        {nullptr, nullptr,
         [&](const std::string &text, std::optional<std::uint32_t> voice, float speed) {
             std::lock_guard lock(mu);
             // Text, voice and speed are joined so that one comparison checks all three. An absent
             // voice would show as 99, which differs from the expected 4.
             spoken.push_back(fmt::format("{}|{}|{}", text, voice.value_or(99), speed));
         }});
    const auto id = card("Run now.");
    vendor_status_ = 500;
    EXPECT_EQ(front(id, false), "null");
    vendor_status_ = 200;
    odd_bytes_ = true;
    EXPECT_EQ(front(id, false), "null");
    // Two calls made two requests, so neither a server error nor a body of 1,763 bytes is tried
    // again before the live voice takes over.
    EXPECT_EQ(vendor_.requests().size(), 2u);
    EXPECT_EQ(spoken, (std::vector<std::string>{"Run now.|4|1.25", "Run now.|4|1.25"}));
    EXPECT_FALSE(stored_clip(id));
    EXPECT_EQ(out_->streams_opened(), 0u);
    meter_.flush_now("jwt");
    EXPECT_TRUE(proxy.usage().empty());
}

TEST_F(CardSpeech, CloudCredentialFailuresDoNotFallBack) {
    voice_chat::card_tts_set_spec("cartesia", 0, 1.0, 1.0, std::nullopt);
    bool spoke = false;
    voice_chat::ScopedSpeechStandIns live(
        {nullptr, nullptr, [&](const auto &, auto, float) { spoke = true; }});
    const auto id = card();
    {
        FakeProxy proxy;
        // No sign-in token and no service token yet.
        EXPECT_EQ(front(id, false, std::nullopt), access_token_client::kAuthRequiredText);
        EXPECT_TRUE(vendor_.requests().empty());
        // A service token fetched just now is reused without a sign-in token.
        access_token_client::get_access_token("jwt");
        // This succeeds without a sign-in token because the call above left a service token in the
        // cache, and the vendor's request head must carry that same token.
        EXPECT_EQ(front(id, true, std::nullopt), "null");
        EXPECT_EQ(vendor_.requests().size(), 1u);
        EXPECT_NE(vendor_.requests()[0].head.find("svc-1"), std::string::npos);
    }
    test::ScopedEnv no_proxy("NORVANE_PROXY_URL", "/");
    test::ScopedEnv no_key("CARTESIA_API_KEY", std::nullopt);
    // Force is needed here: the call inside the block already stored a clip for this card, and
    // without force that clip would play without asking for credentials. The cached token is gone
    // too, cleared when the proxy was destroyed.
    EXPECT_EQ(front(id, true), kCartesiaAuthNotSet);
    EXPECT_FALSE(spoke);
    test::ScopedEnv key("CARTESIA_API_KEY", "sk-7");
    EXPECT_EQ(front(id, true), "null");
    // The newest request is the one made with the key, so its head is checked and not that of the
    // earlier, token-based one.
    EXPECT_NE(vendor_.requests().back().head.find("sk-7"), std::string::npos);
}

} // namespace
} // namespace lumora::vocabulary::card_audio
