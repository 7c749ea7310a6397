// How soon a card's stored front clip and a cached example clip are played: the whole command
// (card read, settings, plan, WAV read, playback of a 10 ms clip on a fast fake device), with no
// synthesis. Runs in a private temporary HOME.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/paths.hpp"
#include "base/private_temp_dir.hpp"
#include "cards/card.hpp"
#include "cards/content_rows.hpp"
#include "cards/media_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "db/database.hpp"
#include "library/videos.hpp"
#include "platform/audio_fake.hpp"
#include "voice/card_tts.hpp"
#include "voice/recording.hpp"
#include "words/card_audio.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

// One prepared home, database and fake output, shared by both benchmarks through setup(). home is
// declared first, so it is destroyed last, after the database that was opened under it.
struct Setup {
    PrivateTempDir home{"lumora-card-audio-bench-"};
    std::optional<db::Database> db;
    std::string card_id = "vc_bench";
    std::shared_ptr<audio_fake::FakeOutput> out =
        audio_fake::FakeOutput::make({{44100, 1}, 441, 1000.0});
    vocabulary::card_audio::Io io;

    Setup() {
        // The environment is set before any path is asked for, so the database and the clips are
        // set up for this home and not the user's own.
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
        setenv("NORVANE_PROXY_URL", "/", 1);
        setenv("CARTESIA_API_KEY", "sk-bench", 1);
        fs::create_directories(paths::app_data_dir());
        db.emplace(db::Database::open((paths::app_data_dir() / "bench.db").string()));
        vocabulary::card::VocabCard c;
        c.card_id = card_id;
        // The card row needs the id of an existing library item, so the video is inserted first
        // and its id taken from the result.
        c.media_id = db::upsert_video(*db, "/v/bench.mp4", "Bench").id;
        c.subtitle_id = 1;
        c.sentence = "We ran home.";
        c.target_word = c.surface_form = "ran";
        c.learning_state = "New";
        db::vocab_insert_card(*db, c);
        // Holds a single example sentence, at index 0, the index that BM_CachedExampleClip asks
        // for.
        db::vocab_set_cached_answer(*db, card_id,
                                    R"({"definition":"d","contextualMeaning":"c",)"
                                    R"("exampleSentences":["They ran."],"spokenAnswer":"s"})");
        // Must come before resolved() below, which reads this specification to give the settings
        // the example clip is filed under.
        voice_chat::card_tts_set_spec("cartesia", 0, 1.0, 1.0, std::nullopt);
        // 441 samples at 44100 Hz last 441 / 44100 = 0.01 s, the 10 ms clip that both benchmarks
        // play.
        const std::vector<float> clip(441, 0.25f);
        const fs::path front = home.path() / "front.wav";
        voice_chat::save_wav_at_sr(clip, 44100, front);
        db::vocab_set_audio_path(*db, card_id, front.string(), 1);
        const auto settings = voice_chat::card_tts_spec().resolved(false, true);
        fs::create_directories(voice_chat::tts_cache_dir());
        // The path comes from the clip id, the sentence and the settings, so the text here has to
        // stay the same as the example in the cached answer. If they differ, the file no longer
        // stands for the sentence being spoken.
        const auto [make, example] = voice_chat::clip_cache_decision(
            voice_chat::tts_cache_dir(), voice_chat::example_clip_id(card_id, 0), "They ran.",
            settings);
        voice_chat::save_wav_at_sr(clip, 44100, example);
        io.output = out->provider();
    }
};

// Built on the first call and then reused. Both benchmarks call it ahead of their timing loop, so
// the preparation is not measured.
Setup &setup() {
    static Setup s;
    return s;
}

void BM_StoredFrontClip(benchmark::State &state) {
    auto &s = setup();
    for (auto _ : state)
        vocabulary::card_audio::speak_card(*s.db, s.card_id, std::nullopt, false, s.io);
}
BENCHMARK(BM_StoredFrontClip)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CachedExampleClip(benchmark::State &state) {
    auto &s = setup();
    for (auto _ : state)
        vocabulary::card_audio::speak_example(*s.db, s.card_id, 0, std::nullopt, s.io);
}
BENCHMARK(BM_CachedExampleClip)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace
