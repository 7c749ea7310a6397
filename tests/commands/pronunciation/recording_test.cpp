// The voice profile commands with the real voice-activity model and a small speaker-embedding
// model of the same shape as the real one (the real one cannot be installed here).
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "commands/pronunciation/recording.hpp"
#include "speech/diarization/pipeline.hpp"
#include "support/command_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/scoped_env.hpp"

using namespace lumora;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Encodes bytes as padded base64, three input bytes to four characters, so that a recording can be
// sent the way the interface sends it. A tail of one or two bytes is filled out with '='. The
// single byte "M" (0x4D) becomes 0x4D0000, whose top two groups are 19 and 16, giving "TQ==".
std::string base64_of(const std::string &bytes) {
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through unsigned char first: where char is signed, a byte of 0x80 or more
        // would otherwise widen to a negative number and overwrite the bits of its neighbours.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k)
            out += abc[(v >> (6 * k)) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        // With two bytes left, the third group holds the low four bits of the second byte and is
        // written as a character; with one byte left it is padding.
        out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Gives each test a home with both models, a spoken WAV and a temporary folder of its own, so that
// leftovers of an enrollment can be looked for by name.
class VoiceProfileTest : public test::CommandTest {
  protected:
    void SetUp() override {
        // The base SetUp comes first because the paths below are built on home_. The model folder
        // must exist before the two copies, since copy_file makes no parent folders.
        CommandTest::SetUp();
        tmp_ = home_.path() / "tmp";
        fs::create_directories(tmp_);
        tmpdir_.emplace("TMPDIR", tmp_.string());
        fs::create_directories(diarization::model_dir());
        fs::copy_file(fs::path(LUMORA_SOURCE_DIR) / "third_party/silero-vad/silero_vad_v5.onnx",
                      diarization::vad_model_path());
        fs::copy_file(LUMORA_TEST_EMBEDDING_MODEL, diarization::embedding_model_path());
        speech_ = home_.path() / "voice.wav";
        test::make_speech_wav(speech_, "My voice sounds like this when I read a long sentence "
                                       "aloud without stopping for breath at all.");
    }
    void TearDown() override {
        // The base is torn down while the TMPDIR override still stands; the override goes last.
        CommandTest::TearDown();
        tmpdir_.reset();
    }
    // Other libraries leave their own files in the temporary folder; enrollment leaves none.
    void expect_no_enrollment_files() {
        for (const auto &e : fs::directory_iterator(tmp_))
            EXPECT_EQ(e.path().filename().string().find("enroll"), std::string::npos) << e.path();
    }
    fs::path profile() const { return paths::app_data_dir() / "voice_profile.json"; }

    fs::path tmp_, speech_;
    std::optional<test::ScopedEnv> tmpdir_;
};

// The reply both when there is no profile and when the stored one cannot be parsed.
const json kNoProfile = {{"exists", false},
                         {"centroid", nullptr},
                         {"total_duration_secs", 0.0},
                         {"segment_count", 0},
                         {"updated_at", 0}};

} // namespace

TEST_F(VoiceProfileTest, EnrollsAccumulatesAndDeletes) {
    EXPECT_EQ(ok("get_voice_profile"), kNoProfile);
    // The outer brace is not closed, so this is not valid JSON. It must read as no profile rather
    // than as an error, and the enrollment below must still succeed over it.
    test::write_file(profile(), "{\"user_id\": \"current_user\", \"embeddings\": [[1]]");
    EXPECT_EQ(ok("get_voice_profile"), kNoProfile);

    // A recording from the interface, with its data-URL header.
    auto first = ok("enroll_voice_from_recording",
                    {{"dataBase64", "data:audio/wav;base64," + base64_of(test::read_file(speech_))},
                     {"ext", ".wav"}});
    EXPECT_EQ(first["exists"], true);
    EXPECT_GT(first["total_duration_secs"].get<double>(), 2.0);
    EXPECT_GE(first["segment_count"].get<int>(), 1);
    EXPECT_EQ(first["centroid"].size(), 192u);
    EXPECT_EQ(ok("get_voice_profile"), first);

    // A file enrolls into the same profile.
    auto second = ok("enroll_voice_from_file", {{"audioPath", speech_.string()}});
    // The same clip is enrolled again, so the margin of 2 seconds shows that durations add up and
    // that the later enrollment does not replace the earlier one.
    EXPECT_GT(second["total_duration_secs"].get<double>(),
              first["total_duration_secs"].get<double>() + 2.0);
    EXPECT_GT(second["segment_count"].get<int>(), first["segment_count"].get<int>());
    // Nothing of either enrollment is left behind.
    expect_no_enrollment_files();

    EXPECT_TRUE(ok("delete_voice_profile").is_null());
    // Deleting a profile that is already gone succeeds with null as well.
    EXPECT_TRUE(ok("delete_voice_profile").is_null());
    EXPECT_EQ(ok("get_voice_profile"), kNoProfile);
}

TEST_F(VoiceProfileTest, FailuresLeaveTheProfileAsItWas) {
    auto enrolled = ok("enroll_voice_from_file", {{"audioPath", speech_.string()}});
    const std::string stored = test::read_file(profile());

    // Six characters are not a multiple of four and no '=' follows, so decoding stops at the
    // padding.
    auto o = call("enroll_voice_from_recording", json{{"dataBase64", "UklGRg"}, {"ext", "wav"}});
    EXPECT_EQ(o.value, "Failed to decode audio data: Invalid padding");
    // The offset is counted from after the comma of the header: '*' is character 42 and the fifth
    // of the payload, hence offset 4.
    o = call("enroll_voice_from_recording",
             json{{"dataBase64", "data:x;base64,UklG*g=="}, {"ext", ""}});
    EXPECT_EQ(o.value, "Failed to decode audio data: Invalid symbol 42, offset 4.");

    // Silence decodes without trouble, so this case gets past ffmpeg and ends at the speech check.
    fs::path silence = home_.path() / "silence.wav";
    test::run_ffmpeg_fixture(
        {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3", silence.string()});
    o = call("enroll_voice_from_file", json{{"audioPath", silence.string()}});
    EXPECT_EQ(o.value, "No speech detected in enrollment audio");
    o = call("enroll_voice_from_file", json{{"audioPath", (home_.path() / "none.wav").string()}});
    EXPECT_EQ(o.value.get<std::string>().rfind("ffmpeg: ", 0), 0u) << o.value.dump();

    // Removed last, because enrollment needs this model. Reading the stored profile does not, as
    // the final comparison shows.
    fs::remove(diarization::embedding_model_path());
    o = call("enroll_voice_from_file", json{{"audioPath", speech_.string()}});
    EXPECT_EQ(o.value.get<std::string>().rfind("ECAPA-TDNN model not found at ", 0), 0u)
        << o.value.dump();

    EXPECT_EQ(test::read_file(profile()), stored);
    EXPECT_EQ(ok("get_voice_profile"), enrolled);
    expect_no_enrollment_files();
}

// Leading dots are dropped, and what remains is kept if it is one to eight lowercase letters or
// digits; otherwise "webm" is used. So "..ogg" gives "ogg", while "../x" leaves "/x" and falls
// back, as do "MP4" for its capitals and "abcdefghi" for its ninth letter.
TEST(EnrollmentExtension, OnlyPlainShortExtensionsAreKept) {
    using commands::recording::enrollment_extension;
    const std::pair<const char *, const char *> cases[] = {
        {"webm", "webm"}, {".webm", "webm"},        {"..ogg", "ogg"},      {"", "webm"},
        {"m4a", "m4a"},   {"MP4", "webm"},          {"../x", "webm"},      {"a/b", "webm"},
        {"wav ", "webm"}, {"abcdefgh", "abcdefgh"}, {"abcdefghi", "webm"}, {".", "webm"},
    };
    for (const auto &[ext, kept] : cases)
        EXPECT_EQ(enrollment_extension(ext), kept) << ext;
}
