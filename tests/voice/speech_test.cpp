#include "voice/speech.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "platform/audio_fake.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "support/kokoro_fixture.hpp"
#include "voice/recording.hpp"

namespace lumora::voice_chat {
namespace {
namespace fs = std::filesystem;

// Turns a throw into its message so a test can compare text. A call that does not throw yields
// "(no error)", which then shows up as a plain mismatch. Only exceptions derived from
// std::exception are caught.
std::string error_of(const auto &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

// Each test starts with an empty models folder, so the local voice is absent until install_model
// runs. Members initialise in declaration order: home_ must stay first, since bin_ is built from
// its path.
class Speech : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(models_); }
    void TearDown() override { fs::remove_all(models_); }
    // The stand-in model (and a pack of `voices` voices) where the lookup finds it.
    void install_model(std::size_t voices = 0) {
        test::place_model(models_);
        if (voices)
            test::write_voice_pack(models_ / kokoro::kVoicePackName, voices);
    }
    test::TempHome home_;
    fs::path models_ = model_catalog::models_dir();
    fs::path bin_ = home_.path() / "bin";
};

TEST_F(Speech, SystemVoiceIsEspeakWithTheTextOnStandardInput) {
    const fs::path wav = home_.path() / "fixture.wav";
    // 240 samples at 24000 Hz is 10 ms of a constant 0.5, easy to recognise in the played output.
    save_wav_at_sr(std::vector<float>(240, 0.5f), 24000, wav);
    // The script walks its arguments to -w and copies the fixture to the path after it, as if
    // espeak-ng had written the WAV. The absolute /bin/cp keeps it independent of PATH.
    auto path = test::fake_espeak(bin_, "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && /bin/cp '" +
                                            wav.string() + "' \"$2\"; shift; done");
    auto out = audio_fake::FakeOutput::make({{24000, 1}, 480, 50.0});
    // The text looks like an option on purpose. It travels on standard input, so it cannot be
    // parsed as one, and the newline inside it becomes a space.
    say_speak("-w out.wav hi\nthere", 10, 1.25f, out->provider());
    const auto args = test::read_file(bin_ / "args");
    // Compared only up to -w, because the output path after it varies. Speed 1.25 gives a rate of
    // 250, so 1.0 corresponds to 200.
    EXPECT_EQ(args.substr(0, args.find("-w\n")), "-v\nen-us+f3\n-s\n250\n");
    EXPECT_TRUE(args.ends_with("/say.wav\n--stdin\n")) << args;
    EXPECT_EQ(test::read_file(bin_ / "stdin"), "-w out.wav hi there\n");
    EXPECT_FALSE(fs::exists("out.wav"));
    EXPECT_NEAR(out->played().at(10), 0.5f, 1e-3);
    // Zero, negative and NaN speeds give 0, and a huge one saturates. Converting an out-of-range
    // float to an integer is undefined in C++, so these cases need explicit handling.
    EXPECT_EQ(say_rate(0.0f), 0u);
    EXPECT_EQ(say_rate(-1.0f), 0u);
    EXPECT_EQ(say_rate(std::nanf("")), 0u);
    EXPECT_EQ(say_rate(1e30f), UINT32_MAX);
    EXPECT_STREQ(system_voice_name(9), kSystemVoices[9].id);
    // No audio from the program: said so.
    auto silent = test::fake_espeak(bin_, "echo 'no voice' >&2");
    EXPECT_EQ(error_of([&] { say_speak("hi", 0, 1.0f, out->provider()); }),
              "say: espeak-ng wrote no audio (exit status: 0): no voice");
    // Points PATH at a folder that does not exist, so the program lookup fails.
    test::ScopedEnv none("PATH", (bin_ / "none").string());
    EXPECT_EQ(error_of([&] { say_speak("hi", 0, 1.0f, out->provider()); }),
              "say: espeak-ng not found (apt install espeak-ng)");
}

TEST_F(Speech, SpeakTextWithoutModelUsesTheSystemVoiceAndTheTextAsGiven) {
    auto path = test::fake_espeak(bin_, "exit 0");
    // No output device may be here; what espeak-ng was given is what counts.
    error_of([] { speak_text("\U0001F600\U0001F600", std::nullopt, 1.0f); });
    EXPECT_EQ(test::read_file(bin_ / "stdin"), "\U0001F600\U0001F600\n");
    // Not everything passes through untouched: the stage direction is replaced by a spoken
    // "haha,".
    error_of([] { speak_text("Great *laughs* job", 3, 1.0f); });
    EXPECT_EQ(test::read_file(bin_ / "stdin"), "Great haha, job\n");
    EXPECT_TRUE(test::read_file(bin_ / "args").starts_with("-v\nen-us+f2\n"));
}

TEST_F(Speech, LocalVoiceNeedsModelAndEspeak) {
    test::ScopedEnv none("PATH", (bin_ / "none").string());
    const Flag stop = make_flag();
    // Both the model and espeak-ng are missing here; the model is reported first.
    EXPECT_EQ(error_of([&] { tts_speak("hi.", stop, 0, 1.0f, 1.0f); }), kKokoroModelNotFound);
    install_model();
    EXPECT_EQ(error_of([&] { tts_speak("hi.", stop, 0, 1.0f, 1.0f); }),
              "espeak-ng not found (apt install espeak-ng)");
    CardTtsSpec spec;
    spec.engine = "kokoro";
    EXPECT_EQ(error_of([&] { synthesize_to_file_with("hi", "c1", spec, false); }),
              "espeak-ng not found");
    // The model is installed by now, so its presence alone does not make the voice available.
    EXPECT_FALSE(kokoro_available());
}

TEST_F(Speech, TtsSpeakPlaysPiecesWithGainAndStopsPromptly) {
    install_model();
    auto path = test::fake_espeak(bin_, "printf 'h\\xc9\\x99l'");
    int devices = 0;
    // Counts attempts to open a device. Blank text must return before the first one.
    const audio_output::DeviceProvider counting =
        [&]() -> std::unique_ptr<audio_output::OutputDevice> {
        ++devices;
        return nullptr;
    };
    const Flag stop = make_flag();
    tts_speak(" \n ", stop, 0, 1.0f, 1.0f, counting);
    EXPECT_EQ(devices, 0);
    // Volume 2.0 doubles and clamps: [0.01, 0.01, speed, n] becomes [0.02, 0.02, 1, 1].
    auto out = audio_fake::FakeOutput::make({{24000, 1}, 480, 50.0});
    tts_speak("One.", stop, 0, 0.75f, 2.0f, out->provider());
    auto played = out->played();
    // Fatal on failure, because the comparison below reads four samples from the start.
    ASSERT_GE(played.size(), 4u);
    EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + 4),
              (std::vector<float>{0.02f, 0.02f, 1.0f, 1.0f}));
    std::vector<float> quiet{0.5f, -0.9f};
    // A gain this close to 1 leaves samples untouched; multiplying would have made 0.5 into
    // 0.5025. At 2.0, -0.9 becomes -1.8 and clamps to -1.
    apply_gain(quiet, 1.005f);
    EXPECT_EQ(quiet, (std::vector<float>{0.5f, -0.9f}));
    apply_gain(quiet, 2.0f);
    EXPECT_EQ(quiet, (std::vector<float>{1.0f, -1.0f}));
    // A device that never takes a buffer: the player waits, the synthesis thread blocks on the
    // full queue; a stop still ends the call at once.
    auto stuck = audio_fake::FakeOutput::make({{24000, 1}, 480, 0.0});
    std::thread raiser([&] {
        stuck->wait_playing(std::chrono::seconds(5));
        // The extra wait after playback starts gives the synthesis thread time to fill the queue
        // before the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    tts_speak("One. Two. Three. Four. Five.", stop, 0, 1.0f, 1.0f, stuck->provider());
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(Speech, CardClipsComeFromTheCacheOrTheLocalVoice) {
    CardTtsSpec spec;
    spec.engine = "say";
    // The engine is rejected before anything touches the disk, so the cache folder is still absent
    // afterwards.
    EXPECT_EQ(error_of([&] { synthesize_to_file_with("hi", "c1", spec, false); }),
              "card clips for the say engine are not written by the local synthesizer");
    EXPECT_FALSE(fs::exists(tts_cache_dir()));
    spec.engine = "kokoro";
    test::ScopedEnv none("PATH", (bin_ / "none").string());
    const fs::path dir = tts_cache_dir();
    // The call fails for want of a model, yet it has already created the cache folder whose
    // permissions are checked next.
    EXPECT_EQ(error_of([&] { synthesize_to_file_with("One. Two.", "c1", spec, false); }),
              "Kokoro model not found");
    // The cache folder and the new folders above it are the learner's alone.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // A cached clip needs neither model nor espeak-ng, unless forced.
    const auto cached = clip_cache_decision(dir, "c1", "One. Two.", spec).second;
    // Four bytes are not a playable clip, but a file under the expected name is enough for a cache
    // hit. The hit also removes c1.wav, left under the card's plain name.
    test::write_file(cached, "RIFF");
    test::write_file(dir / "c1.wav", "old");
    EXPECT_EQ(synthesize_to_file_with("One. Two.", "c1", spec, false), cached.string());
    EXPECT_FALSE(fs::exists(dir / "c1.wav"));
    EXPECT_EQ(error_of([&] { synthesize_to_file_with("One. Two.", "c1", spec, true); }),
              "Kokoro model not found");
    install_model();
    {
        // Every piece fails: the last failure is the error.
        auto path = test::fake_espeak(bin_, "echo \"bad $(/bin/cat '" + (bin_ / "stdin").string() +
                                                "')\" >&2");
        EXPECT_EQ(error_of([&] { synthesize_to_file_with("One. Two.", "c1", spec, true); }),
                  std::string(kokoro::kNoPhonemes) + " \u2014 espeak-ng said: bad Two.");
    }
    auto path = test::fake_espeak(bin_, "printf 'h'");
    // Speed is part of what names a clip, so the change leads to a new file, and writing it
    // removes the card's previous one. More than 44 bytes means samples follow the WAV header.
    spec.speed = 1.5f;
    const auto written = synthesize_to_file_with("One. Two.", "c1", spec, false);
    EXPECT_NE(written, cached.string());
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_GT(fs::file_size(written), 44u);
}

TEST_F(Speech, AClipCutShortIsNeverCachedUnderItsName) {
    // The disk fills mid-clip: a write past the file size limit fails (the signal is ignored).
    const fs::path dir = tts_cache_dir();
    paths::create_private_dirs(dir);
    const fs::path clip = dir / "c1-0123456789abcdef.wav";
    const std::string error = [&] {
        // The clip needs about 48 KB, so the 4096-byte limit is hit partway. The limit lives only
        // inside the lambda, so the later save can succeed.
        const test::FileSizeLimit limit(4096);
        EXPECT_TRUE(limit.ok());
        return error_of([&] { save_clip_wav(std::vector<float>(24000, 0.5f), 24000, clip); });
    }();
    EXPECT_TRUE(error.starts_with("WAV write")) << error;
    // Neither the clip nor a partial or temporary file may remain after the failure.
    EXPECT_TRUE(fs::is_empty(dir));
    // A whole clip is the learner's alone.
    save_clip_wav(std::vector<float>(240, 0.5f), 24000, clip);
    EXPECT_EQ(fs::status(clip).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A 44-byte header plus 240 samples of two bytes each.
    EXPECT_EQ(fs::file_size(clip), 44u + 480u);
}

TEST_F(Speech, SessionSynthesisThread) {
    install_model();
    auto path = test::fake_espeak(bin_, "printf 'h'");
    auto engine = std::make_shared<LockedKokoro>();
    engine->tts = std::make_unique<kokoro::KokoroTts>((models_ / kokoro::kModelNames[0]).string(),
                                                      std::nullopt, 0);
    auto tts = std::make_shared<const SessionTts>(SessionTts::Kokoro{engine});
    EXPECT_EQ(session_tts_voice_id(*tts), "");
    EXPECT_EQ(session_tts_voice_id(SessionTts(SessionTts::Cartesia{"v"})), "v");
    for (bool interrupted : {false, true}) {
        auto [sentences, sentence_rx] = SentenceChannel::make(2);
        auto [audio, audio_rx] = voice_speaker::make_reply_channel();
        const Flag interrupt = make_flag();
        interrupt->store(interrupted);
        // Started before the sends, so the sentences are being taken while they go in.
        auto thread =
            spawn_session_synthesis(std::move(sentence_rx), audio, tts, interrupt, 1.0f, 3.0f);
        // A lone stage direction has nothing to speak and yields no audio message. The empty
        // optional sent last marks the end of the reply.
        sentences.send(std::string("*smiles*"));
        sentences.send(std::string("Hi."));
        sentences.send(std::nullopt);
        // After the join every message is already queued, so the short receive timeouts below are
        // enough.
        thread.join();
        voice_speaker::ReplyMessage msg;
        if (!interrupted) {
            ASSERT_EQ(audio_rx.recv_for(std::chrono::milliseconds(10), msg),
                      voice_speaker::ReplyReceiver::Got::Message);
            // Gain 3.0 turns 0.01 into 0.03, and the samples that would exceed 1 clamp to it.
            EXPECT_EQ(std::get<std::vector<float>>(msg),
                      (std::vector<float>{0.03f, 0.03f, 1.0f, 1.0f}));
        }
        // With the interrupt raised this is the first message: the audio is dropped, but the end
        // marker still arrives, so a receiver is not left waiting.
        ASSERT_EQ(audio_rx.recv_for(std::chrono::milliseconds(10), msg),
                  voice_speaker::ReplyReceiver::Got::Message);
        EXPECT_TRUE(std::holds_alternative<voice_speaker::EndOfReply>(msg));
    }
}

} // namespace
} // namespace lumora::voice_chat
