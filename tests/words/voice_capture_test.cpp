// A spoken answer: captured from the fake input device, filtered by the real voice-activity model
// (or not, without its file) and recognised by the installed recogniser in the card's language.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"
#include "media/wav_io.hpp"
#include "platform/audio_fake.hpp"
#include "speech/diarization/pipeline.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "words/card_audio.hpp"

namespace lumora::vocabulary::card_audio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 30 ms chunks of mono audio at `rate`.
std::vector<std::vector<float>> chunks_of(const std::vector<float> &samples, std::uint32_t rate) {
    const std::size_t n = rate * 30 / 1000;
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < samples.size(); i += n)
        out.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(i),
                         samples.begin() +
                             static_cast<std::ptrdiff_t>(std::min(samples.size(), i + n)));
    return out;
}

class VoiceCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(paths::app_data_dir());
        db_.emplace(db::Database::open((paths::app_data_dir() / "cards.db").string()));
        const auto media = test::add_video(*db_, "/v/talk.mp4");
        db_->with_conn([&](db::Connection &c) {
            c.execute_batch("UPDATE videos SET study_lang = 'en' WHERE id = " +
                            std::to_string(media));
        });
        // The global study language has no recogniser model here.
        db_->setting_set("target_language", "fr");
        card_ = test::store(*db_, test::new_card(media, "hello"));
    }
    // Half a second of silence, `body`, then three seconds of silence (the turn's end).
    audio_fake::InputScript script(const std::vector<float> &body, std::uint32_t rate) {
        std::vector<float> all(rate / 2, 0.0f);
        all.insert(all.end(), body.begin(), body.end());
        all.resize(all.size() + rate * 3, 0.0f);
        audio_fake::InputScript s;
        s.config = {rate, 1};
        s.chunks = chunks_of(all, rate);
        s.interval = 200us;
        return s;
    }
    audio_fake::InputScript spoken() {
        const fs::path wav = home_.path() / "hello.wav";
        test::make_speech_wav(wav, "hello world");
        auto [samples, rate] = wav_io::load_mono_f32(wav);
        return script(samples, static_cast<std::uint32_t>(rate));
    }
    // A steady loud tone: speech to the recorder's level gate, none to the speech model.
    audio_fake::InputScript tone() {
        std::vector<float> s(16'000);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 1000.0 * i / 16'000.0));
        return script(s, 16'000);
    }
    void install_vad() {
        fs::create_directories(diarization::vad_model_path().parent_path());
        fs::copy_file(std::string(LUMORA_SOURCE_DIR) + "/third_party/silero-vad/silero_vad_v5.onnx",
                      diarization::vad_model_path());
    }
    std::string capture(audio_fake::InputScript s, const std::string &card,
                        std::optional<std::chrono::milliseconds> wait = std::nullopt) {
        Io io;
        io.input = audio_fake::input_device(std::move(s));
        io.speech_wait = wait;
        try {
            nlohmann::ordered_json j = capture_voice(*db_, card, io);
            return j.dump();
        } catch (const std::exception &e) {
            return e.what();
        }
    }

    test::TempHome home_;
    std::optional<db::Database> db_;
    std::string card_;
};

TEST_F(VoiceCaptureTest, RawWithoutTheModelFilteredWithIt) {
    const auto raw = nlohmann::json::parse(capture(spoken(), card_));
    ASSERT_TRUE(raw.is_object()) << raw;
    EXPECT_FALSE(raw["vadApplied"].get<bool>());
    EXPECT_FALSE(raw["transcript"].get<std::string>().empty());
    EXPECT_EQ(raw.begin().key(), "transcript");

    install_vad();
    const auto filtered = nlohmann::json::parse(capture(spoken(), card_));
    ASSERT_TRUE(filtered.is_object()) << filtered;
    EXPECT_TRUE(filtered["vadApplied"].get<bool>());
    const auto text = filtered["transcript"].get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, std::string(utf8::trim(text)));

    // Sound the recorder takes for speech but the model does not.
    EXPECT_EQ(capture(tone(), card_), "No speech detected");
}

TEST_F(VoiceCaptureTest, LanguageAndEmptyRecognition) {
    // An unknown card is recognised in the global language, which has no model: the learner is
    // recorded first, then the model finder answers.
    EXPECT_EQ(capture(spoken(), "vc_missing"),
              "multilingual-model-missing: no multilingual Whisper model installed (language: fr)");
    // A tone, unfiltered, is recognised as nothing at all.
    EXPECT_EQ(capture(tone(), card_), kEmptyTranscript);
    // A recording task that dies is named as such.
    Io dying;
    dying.input = []() -> std::unique_ptr<audio_input::InputDevice> {
        throw std::runtime_error("device gone");
    };
    EXPECT_EQ(test::error_of([&] { capture_voice(*db_, card_, dying); }),
              "Record task: device gone");
}

TEST_F(VoiceCaptureTest, TheWaitForSpeechIsBoundedOnlyWhenAsked) {
    // Silence in real time before the learner speaks: half a second, or 30 s for the bounded wait
    // to give up well before.
    const auto said = spoken();
    const auto speaking_after = [&said](std::size_t silent_chunks) {
        auto late = said;
        late.chunks.insert(late.chunks.begin(), silent_chunks,
                           std::vector<float>(late.chunks[0].size(), 0.0f));
        late.interval = 10ms;
        return late;
    };
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(capture(speaking_after(3000), card_, 200ms), "No speech detected");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);

    // Without a bound a capture waits for the speech and recognises it.
    const auto heard = nlohmann::json::parse(capture(speaking_after(50), card_));
    ASSERT_TRUE(heard.is_object()) << heard;
    EXPECT_FALSE(heard["transcript"].get<std::string>().empty());
    // The command's own capture is bounded.
    EXPECT_EQ(Io{}.speech_wait, kCaptureSpeechWait);
}

// The command itself on the default microphone: ALSA's "file" plugin serves espeak-ng speech
// (made 48 kHz stereo by the real converter) over a test device that keeps real time.
class VoiceCaptureCommand : public test::CommandTest {};

TEST_F(VoiceCaptureCommand, SpeechFromTheAlsaFileDevice) {
    const fs::path wav = home_.path() / "said.wav";
    const fs::path raw = home_.path() / "mic.raw";
    test::make_speech_wav(wav, "good morning");
    test::run_ffmpeg_fixture({"-i", wav.string(), "-af", "adelay=500:all=1,apad=pad_dur=4", "-ac",
                              "2", "-ar", "48000", "-f", "s16le", "-c:a", "pcm_s16le",
                              raw.string()});
    const fs::path conf = home_.path() / "asound.conf";
    test::write_file(conf, "pcm_type.lumora_clock { lib \"" LUMORA_ALSA_CLOCK_PLUGIN "\" }\n"
                           "pcm.!default { type plug; slave.pcm \"fixture\" }\n"
                           "pcm.fixture { type file; slave.pcm { type lumora_clock; "
                           "rate 48000; channels 2; } file \"/dev/null\" infile \"" +
                               raw.string() + "\" format \"raw\" }\n");
    test::ScopedEnv env("ALSA_CONFIG_PATH", conf.string());
    const auto media = test::add_video(db(), "/v/talk.mp4");
    const auto id = test::store(db(), test::new_card(media, "morning"));

    const auto reply = ok("vocab_capture_voice", {{"cardId", id}});
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_FALSE(reply["transcript"].get<std::string>().empty());
    EXPECT_FALSE(reply["vadApplied"].get<bool>());
}

} // namespace
} // namespace lumora::vocabulary::card_audio
