/*
 * Checks the one-shot speech request from end to end: reading the key, preparing the text,
 * building the JSON body, and posting it over HTTPS to a loopback server that plays the vendor.
 * normalize and pop_sentence_emotion strip what should not be spoken and derive speed and emotion,
 * which build_tts_body clamps and writes. synthesize posts that body and returns the raw floats,
 * or throws an error with a fixed beginning. The base URL and the certificate authority are
 * settings of the whole process, so they are set for a limited scope.
 */
#include "voice/cartesia.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_fixture.hpp"

namespace lumora::cartesia {
namespace {

TEST(CartesiaKey, TrimmedOrAbsent) {
    {
        test::ScopedEnv key("CARTESIA_API_KEY", "  sk-1 \n");
        EXPECT_EQ(read_api_key(), "sk-1");
        EXPECT_EQ(CartesiaTts(*read_api_key()).credential, "sk-1");
    }
    {
        // A key of nothing but blanks counts as no key, the same as an unset variable.
        test::ScopedEnv key("CARTESIA_API_KEY", "   ");
        EXPECT_EQ(read_api_key(), std::nullopt);
    }
    test::ScopedEnv key("CARTESIA_API_KEY", std::nullopt);
    EXPECT_EQ(read_api_key(), std::nullopt);
}

TEST(CartesiaBody, ClampsSortsAndLeavesOutEmptySettings) {
    GenerationConfig loud;
    // The vendor's range is narrower than that of the card settings: a speed of 2.0 goes out as
    // 1.5 and a volume of 0.1 as 0.5.
    loud.speed = 2.0f;
    loud.volume = 0.1f;
    loud.emotion = "calm";
    // The JSON library keeps object keys sorted, so the whole body can be compared as text.
    EXPECT_EQ(build_tts_body("Hi", "v", "en", loud).dump(),
              R"({"generation_config":{"emotion":"calm","speed":1.5,"volume":0.5},"language":"en",)"
              R"("model_id":"sonic-3.5","output_format":{"container":"raw","encoding":"pcm_f32le",)"
              R"("sample_rate":44100},"transcript":"Hi","voice":{"id":"v","mode":"id"}})");
    GenerationConfig slow;
    slow.speed = 0.9f;
    // The float 0.9 widened to double would print as 0.8999999761581421, so the number has to be
    // shortened before it enters the body. Unset fields do not appear at all.
    EXPECT_EQ(build_tts_body("a", "v", "en", slow)["generation_config"].dump(), R"({"speed":0.9})");
    EXPECT_FALSE(build_tts_body("a", "v", "en", {}).contains("generation_config"));
    EXPECT_EQ(to_json(GenerationConfig{}).dump(), "{}");
}

TEST(CartesiaVoices, ResolveToTheTable) {
    const std::string marian = "26403c37-80c1-4a1a-8692-540551ca2ae5";
    const std::string katie = "f786b574-daa5-4673-aa0c-cbe3e8534c02";
    EXPECT_EQ(resolve_voice_id(marian), marian);
    // Ids are compared exactly: the first id in capitals is not recognised and yields the default
    // voice, as an empty or missing id does.
    EXPECT_EQ(resolve_voice_id("26403C37-80C1-4A1A-8692-540551CA2AE5"), katie);
    EXPECT_EQ(resolve_voice_id(std::string()), katie);
    EXPECT_EQ(resolve_voice_id(std::nullopt), katie);
    EXPECT_EQ(kVoices.size(), 10u);
}

TEST(CartesiaNormalize, TextAndSpeed) {
    // Double asterisks lose only the marks, while a single-starred action goes altogether.
    // Neighbouring laughs merge into one tag, and "lol" matches inside a word, so "lollipop"
    // becomes "[laughter]lipop". The dots set the speed of 0.9; laughter alone, as in "lollipop",
    // does not.
    struct Case {
        std::string in, out;
        std::optional<float> speed;
    } cases[] = {
        {"**Great** job!!", "Great job!!", std::nullopt},
        {"Well... hahaha lol", "Well... [laughter]", 0.9f},
        {"# Title\nText", "Title Text", std::nullopt},
        {"<think>plan\nmore</think>Run `ls` now *grins*", "Run ls now", std::nullopt},
        {"lollipop", "[laughter]lipop", std::nullopt},
        {"a\u00A0\u00A0b", "a b", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto [text, config] = normalize(c.in);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(config.speed, c.speed) << c.in;
        EXPECT_FALSE(config.volume || config.emotion);
    }
}

TEST(CartesiaEmotion, TagEmojiOrElement) {
    // A tag whose name is not known, such as "joyful", gives no emotion, and the emoji after it
    // decides. An emoji may also stand inside the tag. The element is removed even when its value
    // is unknown, as with "sleepy", and known names come back in lower case.
    struct Case {
        std::string in, out;
        std::optional<std::string> emotion;
    } cases[] = {
        {"[EMOTION: Happy] Hello!", "Hello!", "happy"},
        {"[EMOTION:joyful] Hi \U0001F622", "Hi", "sad"},
        {"[EMOTION:\U0001F621] Grr", "Grr", "angry"},
        {"<emotion value='CALM'/> Fine", "Fine", "calm"},
        {"<EMOTION  value = \"sleepy\" /> Zz", "Zz", std::nullopt},
        {"Plain   text", "Plain text", std::nullopt},
        {"\u2615 time", "time", "content"},
    };
    for (const auto &c : cases) {
        const auto [text, emotion] = pop_sentence_emotion(c.in);
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(emotion, c.emotion) << c.in;
    }
    EXPECT_TRUE(is_emotion_name("determined"));
    EXPECT_EQ(emoji_to_emotion(U'\U0001F525'), "excited");
    EXPECT_EQ(emoji_to_emotion(U'a'), std::nullopt);
}

// ---- the one-shot request against a loopback HTTPS vendor

std::string raw_answer(int status, const std::string &reason, const std::string &body) {
    // Content-Length is taken from the string's size, so bodies with zero bytes arrive whole.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class CartesiaRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no request runs
        // without the certificate.
        ASSERT_TRUE(test::TestCa::instance().ok()) << test::TestCa::instance().error();
        http::set_trusted_ca_file(test::TestCa::instance().ca_file());
    }
    void TearDown() override { http::set_trusted_ca_file(""); }
    // Gives the error's text, or "" on success. out is written only on success, so after a failure
    // it still holds what the caller put there.
    static std::string error_of(const CartesiaTts &client, std::vector<float> *out = nullptr) {
        try {
            auto samples = client.synthesize("Hi.", "v1", "en", {});
            if (out)
                *out = samples;
        } catch (const std::exception &e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(CartesiaRequest, PostsTheBodyWithTheHeadersAndReadsRawFloats) {
    // The length is given because the bytes contain zeros; without it the string would end before
    // the first one.
    const std::string floats("\x00\x00\x80\x3f\x00\x00\x00\xbf", 8); // 1.0, -0.5
    test::TlsHttpServer vendor([&](const auto &) { return raw_answer(200, "OK", floats); });
    // The slash at the end of the base must not double up: the request line checked below has
    // "/tts/bytes", not "//tts/bytes".
    test::ScopedEnv base(std::string(kBaseUrlEnv), vendor.url() + "/");
    const CartesiaTts client("sk-1");
    GenerationConfig calm;
    calm.emotion = "calm";
    const auto samples = client.synthesize("Hello there.", "v1", "fr", calm);
    EXPECT_EQ(samples, (std::vector<float>{1.0f, -0.5f}));
    // at(0) throws if no request arrived, which fails the test instead of reading past an empty
    // list.
    const auto seen = vendor.requests().at(0);
    EXPECT_TRUE(seen.head.starts_with("POST /tts/bytes HTTP/1.1\r\n")) << seen.head;
    for (const char *line : {"X-API-Key: sk-1\r\n", "Cartesia-Version: 2026-03-01\r\n",
                             "Content-Type: application/json\r\n"})
        EXPECT_NE(seen.head.find(line), std::string::npos) << line << seen.head;
    EXPECT_EQ(seen.body, build_tts_body("Hello there.", "v1", "fr", calm).dump());
    // Position 2 is right after the opening brace and quote, so the settings are the first key of
    // the body.
    EXPECT_EQ(seen.body.find("generation_config"), 2u);
}

TEST_F(CartesiaRequest, AnswersAndFailuresBecomeTheirTexts) {
    struct Case {
        std::string answer;
        std::string error; // the whole text, or for "Cartesia body" its start
        // Samples are four bytes each: 12 bytes give 3, an empty body gives none and is no error,
        // and 10 bytes are refused.
        std::size_t samples;
    } cases[] = {
        {raw_answer(401, "Unauthorized", "bad key"), "Cartesia API 401 Unauthorized: bad key", 0},
        {raw_answer(500, "Internal Server Error", ""),
         "Cartesia API 500 Internal Server Error: ", 0},
        {raw_answer(200, "OK", std::string(10, '\0')), "Cartesia: unexpected byte count 10", 0},
        {raw_answer(200, "OK", ""), "", 0},
        {raw_answer(200, "OK", std::string(12, '\0')), "", 3},
        // The answer breaks off after its head: the body could not be read.
        {"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(8, '\0'),
         "Cartesia body: ", 0},
    };
    for (const auto &c : cases) {
        test::TlsHttpServer vendor([&](const auto &) { return c.answer; });
        test::ScopedEnv base(std::string(kBaseUrlEnv), vendor.url());
        // The marker value shows that an empty answer really replaces the list, since its size
        // must drop to 0.
        std::vector<float> samples{9.0f};
        const std::string error = error_of(CartesiaTts("k"), &samples);
        // The end of this text depends on how the transfer failed, so only its beginning is fixed,
        // and some cause has to follow.
        if (c.error.starts_with("Cartesia body: "))
            EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
        else
            EXPECT_EQ(error, c.error);
        if (c.error.empty())
            EXPECT_EQ(samples.size(), c.samples);
    }
}

TEST_F(CartesiaRequest, UnreachableOrSilentVendorsEndInTime) {
    const CartesiaTts defaults("k");
    EXPECT_EQ(defaults.timeouts.connect, std::chrono::seconds(10));
    EXPECT_EQ(defaults.timeouts.total, std::chrono::seconds(60));

    // Opening a listener and closing it at once yields a port where nobody listens, so the
    // connection is refused.
    int port = 0;
    ::close(test::listen_on_loopback(port));
    {
        test::ScopedEnv base(std::string(kBaseUrlEnv), "https://127.0.0.1:" + std::to_string(port));
        const std::string refused = error_of(defaults);
        EXPECT_TRUE(refused.starts_with("Cartesia request: ")) << refused;
    }
    // Accepted but never answered, not even the TLS handshake: the time-out ends it.
    test::SilentServer silent;
    // substr(4) drops "http" from the server's URL, and "https" takes its place.
    test::ScopedEnv base(std::string(kBaseUrlEnv), "https" + silent.url().substr(4));
    CartesiaTts quick("k");
    // The server accepts the connection, so the connect limit does not apply; only the total limit
    // can end this request, and it is shortened to keep the test quick.
    quick.timeouts.total = std::chrono::milliseconds(300);
    const std::string timed_out = error_of(quick);
    EXPECT_TRUE(timed_out.starts_with("Cartesia request: ")) << timed_out;
    EXPECT_TRUE(test::says_timed_out(timed_out)) << timed_out;

    // The key is never sent in the clear.
    test::ScopedEnv plain(std::string(kBaseUrlEnv), "http://127.0.0.1:1");
    // The message names the scheme rather than a failed connection: the URL is refused before a
    // request is made.
    EXPECT_EQ(error_of(defaults), "Cartesia request: CARTESIA_BASE_URL must be an https URL");
}

} // namespace
} // namespace lumora::cartesia
