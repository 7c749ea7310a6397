// The small shared routines of the card commands.
#include "cards/card_support.hpp"

#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cards/card.hpp"
#include "providers/llm/local_server.hpp"
#include "support/fake_llama_server.hpp"
#include "support/test_support.hpp"
#include "words/sentence_gen.hpp"

namespace lumora::vocabulary {
namespace {

namespace fs = std::filesystem;
using card::LlmAnswer;

// Goes through the real writer, so the tests below read the same text a stored card would hold.
// The meaning comes first here, while LlmAnswer takes the definition first; swapping the two would
// still compile.
std::string answer_text(std::string meaning, std::string definition,
                        std::vector<std::string> examples = {}) {
    return card::to_text(
        LlmAnswer{std::move(definition), std::move(meaning), std::move(examples), {}, {}, "s"});
}

TEST(CardSupport, SenseOfTheStoredAnswer) {
    // A blank meaning falls back to the definition, and whichever is chosen comes back trimmed: "
    // a hope  " gives "a hope".
    EXPECT_EQ(sense_from_cached_answer(answer_text(" \t", "  a hope  ")), "a hope");
    EXPECT_EQ(sense_from_cached_answer(answer_text(" mocks it ", "a hope")), "mocks it");
    EXPECT_EQ(sense_from_cached_answer(answer_text(" ", "")), std::nullopt);
    EXPECT_EQ(sense_from_cached_answer(std::nullopt), std::nullopt);
    // Unreadable text yields no sense instead of an error, unlike example_at below, which throws.
    EXPECT_EQ(sense_from_cached_answer(std::string("{not json")), std::nullopt);
}

TEST(CardSupport, ExampleAt) {
    // The second example is only spaces, so index 1 is refused with the same message as index 5,
    // which lies past the end. A usable example is returned untrimmed.
    const auto stored = answer_text("m", "d", {" First one. ", "  "});
    EXPECT_EQ(example_at(stored, 0), " First one. ");
    EXPECT_EQ(test::error_of([&] { example_at(stored, 1); }),
              "card has no example sentence at index 1");
    EXPECT_EQ(test::error_of([&] { example_at(stored, 5); }),
              "card has no example sentence at index 5");
    EXPECT_EQ(test::error_of([] { example_at(std::nullopt, 0); }),
              "card has no generated answer yet");
    // "[1]" is valid JSON but not an answer. Only the start of the message is compared, leaving
    // the reader's own detail free to change.
    EXPECT_TRUE(test::error_of([] {
                    example_at(std::string("[1]"), 0);
                }).starts_with("cached answer is unreadable: "));
}

TEST(CardSupport, ClipStates) {
    const test::TempDir dir;
    const auto clip = dir.path() / "clip.wav";
    test::write_file(clip, "RIFF");
    // Four bytes are enough here, so a ready result says the file is there, not that it holds a
    // working model.
    EXPECT_EQ(vad_readiness(clip.string()), clip.string());
    EXPECT_EQ(vad_readiness((dir.path() / "gone.onnx").string()), std::nullopt);
    EXPECT_EQ(uploaded_clip_state(std::nullopt), UploadedClip{});
    EXPECT_EQ(uploaded_clip_state(clip.string()),
              (UploadedClip{UploadedClip::State::Present, clip.string()}));
    EXPECT_EQ(uploaded_clip_state((dir.path() / "gone.wav").string()).state,
              UploadedClip::State::Missing);
}

TEST(CardSupport, TempAudioPathsArePrivateAndExclusive) {
    // The dots, slashes and space drop out of the id, which leaves "etcvc_1x" in the file name.
    const auto a = unique_temp_audio_path("../../etc/vc_1 x", "us");
    const auto b = unique_temp_audio_path("../../etc/vc_1 x", "us");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), b.parent_path());
    // Only the safe characters of the id name the file, inside the folder.
    EXPECT_TRUE(a.filename().string().starts_with("card_audio_etcvc_1x_us_")) << a;
    EXPECT_EQ(a.extension(), ".wav");
    EXPECT_TRUE(fs::is_regular_file(a));
    EXPECT_EQ(fs::file_size(a), 0u);

    // lstat does not follow links, so a symbolic link in place of the folder would fail the
    // directory check.
    struct stat st {};
    ASSERT_EQ(::lstat(a.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    ASSERT_EQ(::lstat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    {
        // The inner scope ends the guard's life, and its destructor removes the file before the
        // check that follows.
        TempFileGuard guard(a);
        EXPECT_EQ(guard.path(), a);
    }
    EXPECT_FALSE(fs::exists(a));
    { TempFileGuard gone(a); } // a file already gone is no failure
    // No guard owns the second file, so it is removed by hand.
    fs::remove(b);
}

TEST(CardSupport, ModelTemperature) {
    const test::TempHome home;
    llm::LlmState::Options o;
    o.port = static_cast<std::uint16_t>(test::free_port());
    o.log_file = home.path() / "llama.log";
    llm::LlmState state(o);
    EXPECT_FLOAT_EQ(model_temperature(state), 0.6f); // no local model known
    // The temperature follows the selected model's path; the test creates no model file there.
    state.set_selected_model("/models/Hermes-3-8B.gguf");
    EXPECT_FLOAT_EQ(model_temperature(state), 0.8f);
    state.set_selected_model("/models/Llama-3.2-3B.gguf");
    EXPECT_FLOAT_EQ(model_temperature(state), 0.7f);
}

TEST(CardSupport, ReplyRecords) {
    // An ordered_json dumps its keys in insertion order, so comparing the text also fixes the key
    // order. A missing value is written as null, not left out.
    nlohmann::ordered_json j = CardIpa{"rʌn", std::nullopt};
    EXPECT_EQ(j.dump(), R"({"ipaUs":"rʌn","ipaUk":null})");
    j = VoiceCapture{"hello", true};
    EXPECT_EQ(j.dump(), R"({"transcript":"hello","vadApplied":true})");
}

} // namespace
} // namespace lumora::vocabulary
