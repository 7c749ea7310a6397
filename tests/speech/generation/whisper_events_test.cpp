/*
 * Checks two pieces of the whisper event code on literal input: parsing the end time out of an SRT
 * timing line, and the exact JSON text of the stage and line events.
 */
#include <gtest/gtest.h>

#include "speech/generation/whisper_events.hpp"

namespace lumora::commands {
namespace {

TEST(WhisperEvents, EndTimeOfATimingLine) {
    struct Case {
        const char *line;
        std::optional<double> end;
    };
    // An end time is hours * 3600 + minutes * 60 + seconds + milliseconds / 1000, so 01:02:03,250
    // gives 3600 + 120 + 3 + 0.25 = 3723.25.
    const Case cases[] = {
        {"00:00:01,000 --> 00:00:04,500", 4.5},
        {"00:00:01,000 --> 01:02:03,250", 3723.25},
        {"x --> 1:2:3,4", 3723.004}, // pieces are numbers; the last counts milliseconds
        {"00:00:01,000 -->  00:00:04,500  \r", 4.5},
        {"a --> 00 : 01 :02,000", 62.0},
        {"00:00:01,000-->00:00:04,500", std::nullopt},
        {"00:00:01,000 --> 00:00:04.500", std::nullopt},
        {"00:00:01,000 --> 00:04,500", std::nullopt},
        {"00:00:01,000 --> 00:00:04,500 X1:100 X2:200", std::nullopt},
        {"00:00:01,000 --> 00:00:04 ,500", std::nullopt},
        {"12", std::nullopt},
        {"Hello there", std::nullopt},
    };
    for (const auto &c : cases) {
        auto got = parse_srt_end_secs(c.line);
        // ASSERT leaves the test on a mismatch, so `*c.end` below is not read when it is empty.
        ASSERT_EQ(got.has_value(), c.end.has_value()) << c.line;
        if (got)
            EXPECT_NEAR(*got, *c.end, 1e-9) << c.line;
    }
}

TEST(WhisperEvents, PayloadForms) {
    // Empty options leave the key out altogether.
    EXPECT_EQ(nlohmann::ordered_json(WhisperStage{"saving", {}}).dump(), R"({"stage":"saving"})");
    EXPECT_EQ(
        nlohmann::ordered_json(WhisperStage{"transcribing", {{"model", "base"}, {"threads", "4"}}})
            .dump(),
        R"({"stage":"transcribing","options":[["model","base"],["threads","4"]]})");
    EXPECT_EQ(nlohmann::ordered_json(WhisperLine{"hi"}).dump(), R"({"text":"hi"})");
}

} // namespace
} // namespace lumora::commands
