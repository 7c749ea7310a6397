/*
 * Checks both directions of the Cartesia WebSocket protocol without a connection: the JSON text a
 * Wire writes and what it makes of the text it is given. Outgoing messages come from text(), end()
 * and cancel() and share the Wire's context id, which ties the parts of one reply together.
 * Incoming text goes through read(), which returns Audio, Done or Skip, or throws when the service
 * reports an error or the audio data can't be decoded. The last test covers the step from raw
 * bytes to float samples.
 */
#include "voice/cartesia_ws/wire.hpp"

#include <string>

#include <gtest/gtest.h>

namespace lumora::cartesia_ws {
namespace {

// When read() returns normally the fixed text comes back, so a missing exception shows up as a
// plain string mismatch.
std::string error_of(const Wire &wire, const std::string &text) {
    try {
        wire.read(text);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

Wire turn(std::optional<float> speed, std::optional<float> volume,
          std::optional<std::string> emotion = std::nullopt) {
    // The values reappear in the expected JSON as voice id, language, context id and
    // max_buffer_delay_ms; the empty braces leave the config to be filled below.
    Wire w{"v1", "en", "c1", {}, 200};
    w.config.speed = speed;
    w.config.volume = volume;
    w.config.emotion = std::move(emotion);
    return w;
}

// Messages are compared as whole strings, so key order counts: the keys are alphabetical, and this
// run fits between "generation_config" and "transcript".
constexpr const char *kTail = R"("language":"en","max_buffer_delay_ms":200,"model_id":"sonic-3.5",)"
                              R"("output_format":{"container":"raw","encoding":"pcm_f32le",)"
                              R"("sample_rate":44100},)";

TEST(CartesiaWire, SentenceEndAndCancelMessages) {
    // 1.2f widened to double would print as 1.2000000476837158, so the expected "1.2" also pins
    // down that settings are written in short decimal form.
    const Wire w = turn(1.2f, 0.8f, "happy");
    // The sentence's own emotion replaces the reply's; speed and volume stay.
    EXPECT_EQ(w.text("[EMOTION:sad] I'm sorry."),
              std::string(R"({"context_id":"c1","continue":true,"generation_config":)"
                          R"({"emotion":"sad","speed":1.2,"volume":0.8},)") +
                  kTail + R"("transcript":"I'm sorry.","voice":{"id":"v1","mode":"id"}})");
    // No tag: no emotion, whatever the reply's.
    EXPECT_EQ(nlohmann::json::parse(w.text("Fine."))["generation_config"].dump(),
              R"({"speed":1.2,"volume":0.8})");
    // The end carries the reply's settings unchanged.
    EXPECT_EQ(w.end(), std::string(R"({"context_id":"c1","continue":false,"generation_config":)"
                                   R"({"emotion":"happy","speed":1.2,"volume":0.8},)") +
                           kTail + R"("transcript":"","voice":{"id":"v1","mode":"id"}})");
    EXPECT_EQ(w.cancel(), R"({"cancel":true,"context_id":"c1"})");
    // Without settings there is no "generation_config"; out-of-range ones are clamped.
    EXPECT_EQ(turn(std::nullopt, std::nullopt).text("Hi."),
              std::string(R"({"context_id":"c1","continue":true,)") + kTail +
                  R"("transcript":"Hi.","voice":{"id":"v1","mode":"id"}})");
    EXPECT_EQ(nlohmann::json::parse(turn(3.0f, 0.1f).end())["generation_config"].dump(),
              R"({"speed":1.5,"volume":0.5})");
    // A sentence of only an emoji is still sent, with its emotion and an empty transcript.
    const auto emoji = nlohmann::json::parse(turn(std::nullopt, std::nullopt).text("\U0001F622"));
    EXPECT_EQ(emoji["transcript"], "");
    EXPECT_EQ(emoji["generation_config"]["emotion"], "sad");
}

TEST(CartesiaWire, ReadingIncomingMessages) {
    const Wire w = turn(std::nullopt, std::nullopt);
    // The type check inside the lambda tells a real but empty Audio from some other event, since
    // both give an empty vector.
    auto audio = [&](const std::string &text) {
        auto event = w.read(text);
        EXPECT_TRUE(std::holds_alternative<Audio>(event)) << text;
        return std::holds_alternative<Audio>(event) ? std::get<Audio>(event).samples
                                                    : std::vector<float>{};
    };
    auto skipped = [&](const std::string &text) {
        return std::holds_alternative<Skip>(w.read(text));
    };
    // "AACAPw==" decodes to the bytes 00 00 80 3F, which is 1.0f in little-endian order.
    EXPECT_EQ(audio(R"({"type":"chunk","context_id":"c1","data":"AACAPw=="})"),
              std::vector<float>{1.0f});
    // A chunk without a context id is accepted. Its data decodes to five bytes, and the odd fifth
    // one is dropped.
    EXPECT_EQ(audio(R"({"type":"chunk","data":"AACAPwE="})"), std::vector<float>{1.0f});
    EXPECT_TRUE(audio(R"({"type":"chunk","data":""})").empty());
    EXPECT_TRUE(std::holds_alternative<Done>(w.read(R"({"type":"done","context_id":"c1"})")));
    // An id that isn't a string is treated like a missing one, so this still ends the reply.
    EXPECT_TRUE(std::holds_alternative<Done>(w.read(R"({"type":"done","context_id":7})")));
    // Messages for another context are skipped, even errors, so leftovers of an earlier reply
    // can't end or fail this one. Malformed input is skipped too and doesn't throw.
    for (const char *text : {R"({"type":"done","context_id":"old"})",
                             R"({"type":"error","context_id":"old","error":"x"})",
                             R"({"type":"timestamps","context_id":"c1"})", R"({"type":"chunk"})",
                             R"({"type":7})", R"({"context_id":"c1"})", "not json", "[1,2]"})
        EXPECT_TRUE(skipped(text)) << text;
    EXPECT_EQ(error_of(w, R"({"type":"error","error":"quota"})"), "Cartesia error: quota");
    // "message" wins over "error" when both are there; a value that isn't a string falls back to
    // "unknown error".
    EXPECT_EQ(error_of(w, R"({"type":"error","message":"m","error":"e"})"), "Cartesia error: m");
    EXPECT_EQ(error_of(w, R"({"type":"error","message":3})"), "Cartesia error: unknown error");
    // Canonical standard Base64 only: no URL alphabet, no missing padding.
    for (const char *data : {"AACAPw", "AAC-Pw==", "AACAPx=="})
        EXPECT_TRUE(error_of(w, std::string(R"({"type":"chunk","data":")") + data + "\"}")
                        .starts_with("base64 decode: "))
            << data;
}

TEST(CartesiaWire, BytesToSamples) {
    // Two little-endian floats, 1.0 and -2.0, and two spare bytes. Only whole groups of four
    // count: 10 bytes give two samples, 5 give one, 3 give none.
    const std::vector<std::uint8_t> bytes{0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0, 1, 2};
    EXPECT_EQ(bytes_to_f32(bytes), (std::vector<float>{1.0f, -2.0f}));
    EXPECT_EQ(bytes_to_f32(std::span(bytes).first(5)), std::vector<float>{1.0f});
    EXPECT_TRUE(bytes_to_f32(std::span(bytes).first(3)).empty());
}

} // namespace
} // namespace lumora::cartesia_ws
