#include "voice/kokoro/kokoro.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "support/kokoro_fixture.hpp"
#include "support/test_support.hpp"

namespace lumora::kokoro {
namespace {
namespace fs = std::filesystem;

// Catches only Error; another exception type escapes and fails the test.
std::string error_of(const auto &call) {
    try {
        call();
    } catch (const Error &e) {
        return e.what();
    }
    return "(no error)";
}

class Kokoro : public ::testing::Test {
  protected:
    void TearDown() override { fs::remove_all(home_.path() / "x"); }
    // Must stay declared before dir_, whose initializer calls home_.path().
    test::TempHome home_;
    fs::path dir_ = home_.path() / "x";
};

TEST(KokoroVocab, HoldsTheTableAndItsIds) {
    const auto &v = vocab();
    EXPECT_EQ(v.size(), 115u);
    EXPECT_EQ(v.at(U' '), 16);
    EXPECT_EQ(v.at(U'$'), 0);
    EXPECT_EQ(v.at(U'\u0259'), 83);
    EXPECT_EQ(v.at(U'\u1D7B'), 177);
    EXPECT_EQ(v.count(U'_'), 0u);
    bool spoken = false;
    // Unknown characters, here "_" and "X", are dropped, a line feed counts as a space, and runs
    // of spaces are kept. The 0 at each end is the id of "$".
    EXPECT_EQ(ids_of_phonemes("h_\u0259\nX  ", spoken),
              (std::vector<std::int64_t>{0, 50, 83, 16, 16, 16, 0}));
    EXPECT_TRUE(spoken);
    // Four blanks give four 16s, but `spoken` turns false: phonemize() needs this to tell silence
    // from speech.
    EXPECT_EQ(ids_of_phonemes(" \n \n", spoken), (std::vector<std::int64_t>{0, 16, 16, 16, 16, 0}));
    EXPECT_FALSE(spoken);
}

TEST_F(Kokoro, PhonemizerGetsItsArgumentsDataFolderAndTextOnStandardInput) {
    // The shell's printf turns \xc9\x99 into the UTF-8 bytes of U+0259, which has id 83.
    auto path = test::fake_espeak(dir_ / "bin", "printf 'h_\\xc9\\x99_l\\n'");
    const fs::path data = dir_ / "share";
    fs::create_directories(data / "espeak-ng-data");
    // The setting belongs to the process, not to the fixture, so it outlives this test.
    set_espeak_data_dir(data);
    set_espeak_data_dir(dir_ / "ignored"); // the first setting wins
    ASSERT_EQ(espeak_data_dir(), data);
    // The text looks like an option that writes a file. Passed on standard input it stays text,
    // and the check for out.wav below proves it.
    const std::string text = "-w out.wav \u00e9\n";
    EXPECT_EQ(phonemize(text), (std::vector<std::int64_t>{0, 50, 83, 54, 16, 0}));
    EXPECT_EQ(test::read_file(dir_ / "bin/args"),
              "--ipa=1\n-q\n-v\nen-us\n--path=" + data.string() + "\n");
    EXPECT_EQ(test::read_file(dir_ / "bin/env"), data.string());
    EXPECT_EQ(test::read_file(dir_ / "bin/stdin"), text);
    EXPECT_FALSE(fs::exists(fs::current_path() / "out.wav"));
    // A data folder that lost its "espeak-ng-data" is no longer handed over.
    fs::remove_all(data / "espeak-ng-data");
    phonemize("hi");
    EXPECT_EQ(test::read_file(dir_ / "bin/args"), "--ipa=1\n-q\n-v\nen-us\n");
    EXPECT_EQ(test::read_file(dir_ / "bin/env"), "unset");
}

TEST_F(Kokoro, NoPhonemesIsWordedWithWhatEspeakSaid) {
    {
        // The output holds only blanks and a dropped "_", so nothing is spoken. What came on
        // standard error is trimmed and added to the message.
        auto path = test::fake_espeak(dir_ / "a", "echo ' lost data ' >&2; printf ' \\n_\\n'");
        EXPECT_EQ(error_of([] { phonemize("hi"); }),
                  std::string(kNoPhonemes) + " \u2014 espeak-ng said: lost data");
    }
    {
        auto path = test::fake_espeak(dir_ / "b", "exit 0");
        EXPECT_EQ(error_of([] { phonemize(""); }), kNoPhonemes);
    }
    test::ScopedEnv none("PATH", (dir_ / "none").string());
    EXPECT_EQ(find_espeak(), std::nullopt);
    EXPECT_EQ(error_of([] { phonemize("hi"); }), kEspeakNotFound);
}

TEST(KokoroRealEspeak, PhonemesMapToIds) {
    if (!process::find_on_path("espeak-ng"))
        SKIP_WITHOUT_DEPENDENCY() << "espeak-ng is not installed";
    const auto ids = phonemize("Hello world. The quick fox.");
    // Guards the front() and back() calls below, which need a list that isn't empty.
    ASSERT_GT(ids.size(), 10u);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids.back(), 0);
    // Two sentences come out on two lines: the line feed is a space.
    EXPECT_NE(std::find(ids.begin(), ids.end(), 16), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), 50), ids.end()); // h
    // Id 0 may stand only at the two ends, so exactly two are expected.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 2);
}

TEST_F(Kokoro, StyleRowVoiceChoiceAndFlatStyle) {
    const auto model = test::place_model(dir_ / "m").string();
    const auto pack = (dir_ / "m" / kVoicePackName).string();
    test::write_voice_pack(pack, 11);
    const KokoroTts tts(model, pack, 20); // capped at the last voice, 10
    struct Case {
        std::size_t n;
        // The row equals the number of ids, end marks included, up to the last row: 509 gives 509,
        // and so do 510 and 600.
        float row;
    } cases[] = {{2, 2}, {5, 5}, {509, 509}, {510, 509}, {600, 509}};
    for (const auto &c : cases) {
        const std::vector<std::int64_t> ids(c.n, 43);
        const auto out = tts.run(ids, 1.25f);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], 10000 + c.row) << c.n;
        EXPECT_EQ(out[1], 0.5f);
        EXPECT_EQ(out[2], 1.25f);
        EXPECT_EQ(out[3], static_cast<float>(c.n));
    }
    EXPECT_EQ(style_row(3), 3u);
    // A pack shorter than one voice, or none, speaks with the flat style.
    test::write_bytes(pack, 500000);
    // One voice takes 522240 bytes, so 500000 hold none. That falls back to the flat style, while
    // a pack that is named but can't be read is an error.
    EXPECT_EQ(KokoroTts(model, pack, 0).run({0, 0}, 1.0f)[0], kFlatStyle);
    EXPECT_EQ(KokoroTts(model, std::nullopt, 3).run({0, 0}, 1.0f)[1], kFlatStyle);
    EXPECT_EQ(error_of([&] { KokoroTts(model, (dir_ / "gone.bin").string(), 0); }),
              "Read voices.bin");
    EXPECT_EQ(error_of([&] { KokoroTts((dir_ / "none.onnx").string(), std::nullopt, 0); }),
              "Failed to load Kokoro model");
}

TEST_F(Kokoro, SynthesisGoesThroughThePhonemizer) {
    auto path = test::fake_espeak(dir_ / "bin", "printf 'h\\xc9\\x99l'");
    const KokoroTts tts(test::place_model(dir_ / "m").string(), std::nullopt, 0);
    // Three phonemes and two end marks make the 5 in the last place; the "h" below gives 3.
    EXPECT_EQ(tts.synthesize("hello", 0.8f), (std::vector<float>{0.01f, 0.01f, 0.8f, 5.0f}));
    auto silent = test::fake_espeak(dir_ / "bin2", "exit 0");
    EXPECT_THROW(tts.synthesize("", 1.0f), Error);
    // The engine stays usable after a failure.
    auto again = test::fake_espeak(dir_ / "bin", "printf 'h'");
    EXPECT_EQ(tts.synthesize("h", 1.0f).back(), 3.0f);
}

TEST_F(Kokoro, ModelLookupOrder) {
    const fs::path first = dir_ / "catalog", second = dir_ / "home";
    fs::create_directories(first);
    fs::create_directories(second);
    test::write_bytes(second / "kokoro.onnx", 1);
    test::write_bytes(second / kVoicePackName, 1);
    // The first folder exists but holds no model, so the search goes on to the second.
    auto found = find_kokoro_model_in({first, second});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->model, (second / "kokoro.onnx").string());
    EXPECT_EQ(found->voices, (second / kVoicePackName).string());
    // The catalogue folder decides as soon as it has any of the names; its pack only when there.
    test::write_bytes(first / "kokoro-v0.19.onnx", 1);
    test::write_bytes(first / "kokoro-v1.0.onnx", 1);
    // Of two names in one folder v1.0 is preferred to v0.19. The pack in the second folder is not
    // borrowed, so model and voices come from the same place.
    found = find_kokoro_model_in({first, second});
    EXPECT_EQ(found->model, (first / "kokoro-v1.0.onnx").string());
    EXPECT_EQ(found->voices, std::nullopt);
    EXPECT_EQ(find_kokoro_model_in({dir_ / "none"}), std::nullopt);
    // With the catalogue folder under the home folder, it is looked in once.
    EXPECT_EQ(model_search_dirs().size(), 1u);
    // Whole voices only: 5222400 / 522240 = 10, and one byte short of a voice gives 0.
    EXPECT_EQ(voice_count(5222400), 10u);
    EXPECT_EQ(voice_count(522239), 0u);
}

TEST_F(Kokoro, EspeakDataFolderCandidates) {
    fs::create_directories(dir_ / "b" / "espeak-ng-data");
    fs::create_directories(dir_ / "c" / "espeak-ng-data");
    // The first candidate holding "espeak-ng-data" wins, and the result is its parent, not the
    // data folder itself.
    EXPECT_EQ(resolve_espeak_data_dir({dir_ / "a", dir_ / "b", dir_ / "c"}), dir_ / "b");
    EXPECT_EQ(resolve_espeak_data_dir({dir_ / "a"}), std::nullopt);
    EXPECT_EQ(resolve_espeak_in(dir_ / "b"), std::nullopt);
}

TEST(KokoroSplit, SentencesAsTheRulesSay) {
    using V = std::vector<std::string>;
    // With its comma this piece is 60 characters long and is cut there, while "Short," is too
    // short for a cut at a comma.
    const std::string long_piece(59, 'a');
    // A mark ends a sentence only when a space or line break follows, so "3.50" and a tab after
    // "!" don't split. Abbreviations get no special treatment, hence "Mr." alone. The ideographic
    // full stop is not a mark here.
    struct Case {
        std::string text;
        V pieces;
    } cases[] = {
        {"", {}},
        {" \n\t ", {}},
        {"Well... Is it? Yes!", {"Well...", "Is it?", "Yes!"}},
        {"a,b c", {"a,b c"}},
        {"Short, list.", {"Short, list."}},
        {long_piece + ", and more", {long_piece + ",", "and more"}},
        {"Hi!\tthere", {"Hi!\tthere"}},
        {"Mr. Smith paid 3.50 today", {"Mr.", "Smith paid 3.50 today"}},
        {"One:\r\ntwo; three", {"One:", "two;", "three"}},
        {"\u4f60\u597d\u3002 next", {"\u4f60\u597d\u3002 next"}},
        {"end.", {"end."}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split_sentences(c.text), c.pieces) << c.text;
}

} // namespace
} // namespace lumora::kokoro
