// The PocketSphinx companion with several decoders: the cues come out whole, numbered and in time
// order, with the same words as one decoder finds; a file read a stretch at a time gives the cues
// of the same samples read whole.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "media/wav_io.hpp"
#include "speech/engine.hpp"
#include "subtitles/srt.hpp"
#include "support/fake_whisper.hpp"
#include "support/test_support.hpp"

using namespace lumora;
namespace fs = std::filesystem;

namespace {

// The five read sentences of the test data, 0.6 s of silence after each.
std::vector<float> five_sentences() {
    const fs::path data = "/usr/share/pocketsphinx/test/data/librivox";
    std::vector<float> audio;
    std::ifstream ids(data / "fileids");
    for (std::string id; std::getline(ids, id);) {
        if (id.empty())
            continue;
        auto [mono, rate] = wav_io::load_mono_f32(data / (id + ".wav"));
        auto s = wav_io::ensure_16k(mono, rate);
        audio.insert(audio.end(), s.begin(), s.end());
        audio.insert(audio.end(), 9600, 0.0f);
    }
    return audio;
}

test::ProcessResult run_companion(const std::vector<std::string> &args) {
    std::vector<std::string> all{test::companion_cli().string(), "-m",
                                 speech::default_model_dir().string()};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_process(all, {}, 120);
}

} // namespace

TEST(PocketsphinxCli, SeveralDecodersWriteTheSameCuesInTimeOrder) {
    // Five stretches for four decoders to share.
    const std::vector<float> audio = five_sentences();
    ASSERT_FALSE(audio.empty()) << "pocketsphinx-testdata is installed by scripts/setup.sh";
    const test::TempDir work_tmp{"companion"};
    const std::filesystem::path &work = work_tmp.path();
    wav_io::save_wav_16k(audio, work / "in.wav");

    auto run = [&](const std::string &threads) {
        const std::string base = (work / ("out" + threads)).string();
        auto r =
            run_companion({"-f", (work / "in.wav").string(), "-t", threads, "-osrt", "-of", base});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return srt::parse_srt(base + ".srt");
    };
    const auto one = run("1");
    const auto four = run("4");
    ASSERT_GE(one.size(), 5u);
    ASSERT_EQ(four.size(), one.size());
    for (std::size_t i = 0; i < four.size(); ++i) {
        if (i > 0)
            EXPECT_GE(four[i].start, four[i - 1].end) << i;
        EXPECT_EQ(four[i].text, one[i].text) << i;
        EXPECT_DOUBLE_EQ(four[i].start, one[i].start) << i;
    }
    const std::string srt = test::read_file(work / "out4.srt");
    EXPECT_EQ(srt.rfind("1\n", 0), 0u);
    // Numbered in time order, one to the last, whatever decoder finished first.
    EXPECT_NE(srt.find(fmt::format("\n{}\n", four.size())), std::string::npos);
    std::error_code ec;
    fs::remove_all(work, ec);
}

TEST(PocketsphinxCli, AFileReadInStretchesGivesTheCuesOfTheWholeSamples) {
    const std::vector<float> audio = five_sentences();
    ASSERT_FALSE(audio.empty()) << "pocketsphinx-testdata is installed by scripts/setup.sh";
    const test::TempDir work{"companion"};
    // The 16 kHz file is read a stretch at a time; the same samples at 32 kHz (each one twice,
    // which the resampler takes back exactly) are resampled whole.
    const fs::path streamed = work.path() / "in16.wav", whole = work.path() / "in32.wav";
    wav_io::save_wav_16k(audio, streamed);
    {
        auto [samples, rate] = wav_io::load_mono_f32(streamed);
        std::vector<short> doubled;
        for (float v : samples)
            doubled.insert(doubled.end(), 2, static_cast<short>(std::lround(v * 32768.0f)));
        SF_INFO info{};
        info.samplerate = 32000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open(whole.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(sf_write_short(f, doubled.data(), static_cast<sf_count_t>(doubled.size())),
                  static_cast<sf_count_t>(doubled.size()));
        sf_close(f);
    }
    // The whole file, and a window that begins and ends inside sentences (times stay the file's).
    const std::vector<std::vector<std::string>> windows = {{}, {"-ot", "3300", "-d", "14100"}};
    for (const auto &window : windows) {
        std::vector<std::string> texts;
        for (const fs::path &in : {streamed, whole}) {
            const std::string base = (work.path() / in.stem()).string();
            std::vector<std::string> args{"-f", in.string(), "-t", "3", "-osrt", "-of", base};
            args.insert(args.end(), window.begin(), window.end());
            auto r = run_companion(args);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            texts.push_back(test::read_file(base + ".srt"));
        }
        const auto cues = srt::parse_srt(work.path() / "in16.srt");
        ASSERT_GE(cues.size(), window.empty() ? 5u : 2u);
        if (!window.empty()) {
            EXPECT_GE(cues.front().start, 3.3);
            EXPECT_LE(cues.back().end, 17.4);
        }
        EXPECT_EQ(texts[0], texts[1]);
    }
}
