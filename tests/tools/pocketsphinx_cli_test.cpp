// The PocketSphinx companion with several decoders: the cues come out whole, numbered and in time
// order, with the same words as one decoder finds.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "media/wav_io.hpp"
#include "speech/engine.hpp"
#include "subtitles/srt.hpp"
#include "support/fake_whisper.hpp"
#include "support/test_support.hpp"

using namespace lumora;
namespace fs = std::filesystem;

TEST(PocketsphinxCli, SeveralDecodersWriteTheSameCuesInTimeOrder) {
    const fs::path data = "/usr/share/pocketsphinx/test/data/librivox";
    ASSERT_TRUE(fs::exists(data)) << "pocketsphinx-testdata is installed by scripts/setup.sh";
    // The five read sentences, 0.6 s apart: five stretches for four decoders to share.
    std::vector<float> audio;
    std::ifstream ids(data / "fileids");
    std::vector<std::string> names;
    for (std::string id; std::getline(ids, id);)
        if (!id.empty())
            names.push_back(id);
    ASSERT_EQ(names.size(), 5u);
    for (const auto &id : names) {
        auto [mono, rate] = wav_io::load_mono_f32(data / (id + ".wav"));
        auto s = wav_io::ensure_16k(mono, rate);
        audio.insert(audio.end(), s.begin(), s.end());
        audio.insert(audio.end(), 9600, 0.0f);
    }
    const test::TempDir work_tmp{"companion"};
    const std::filesystem::path &work = work_tmp.path();
    wav_io::save_wav_16k(audio, work / "in.wav");

    auto run = [&](const std::string &threads) {
        const std::string base = (work / ("out" + threads)).string();
        auto r = test::run_process(
            {test::companion_cli().string(), "-m", speech::default_model_dir().string(), "-f",
             (work / "in.wav").string(), "-t", threads, "-osrt", "-of", base},
            {}, 120);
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
