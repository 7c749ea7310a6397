// The speech stretches of a recording measured piece by piece are those of the whole samples.
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "speech/engine.hpp"

using namespace lumora;

TEST(SpeechSpans, MeasuredInPiecesOfAnyLengthAsFromTheWholeSamples) {
    // 40 s at 16 kHz, not a whole number of 10 ms frames: noise, with bursts of tone of several
    // lengths (one longer than a stretch may be, so it is cut) and gaps short and long.
    std::vector<float> s(40 * 16000 + 77);
    unsigned noise = 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        s[i] = 0.001f * (static_cast<float>(noise >> 16 & 0x7fff) / 16384.0f - 1.0f);
    }
    const std::pair<double, double> bursts[] = {
        {0.0, 1.2}, {1.4, 2.0}, {4.0, 21.5}, {30.0, 30.04}, {33.0, 40.1}};
    for (auto [from, to] : bursts)
        for (auto i = static_cast<std::size_t>(from * 16000);
             i < std::min(s.size(), static_cast<std::size_t>(to * 16000)); ++i)
            s[i] += 0.3f * static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    const auto whole = speech::speech_spans(s);
    ASSERT_GE(whole.size(), 4u);

    for (std::size_t piece : {std::size_t{1}, std::size_t{159}, std::size_t{160}, std::size_t{161},
                              std::size_t{16000}}) {
        SCOPED_TRACE(piece);
        speech::FrameLevels levels;
        for (std::size_t at = 0; at < s.size(); at += piece)
            levels.push(std::span<const float>(s).subspan(at, std::min(piece, s.size() - at)));
        const auto db = levels.finish();
        EXPECT_EQ(db.size(), (s.size() + 159) / 160);
        const auto spans = speech::speech_spans_from_levels(db);
        ASSERT_EQ(spans.size(), whole.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].start, whole[i].start) << i;
            EXPECT_EQ(spans[i].end, whole[i].end) << i;
        }
    }
}
