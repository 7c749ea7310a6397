/*
 * Checks how card speech is configured, planned and cached. Settings go through a JSON file under
 * a temporary home: card_tts_set_spec clamps and writes them, and card_tts_spec reads them back or
 * falls back to defaults. The resulting spec picks the engine or an existing clip to play, and
 * everything in it but the volume goes into the clip's file name, so a changed voice leads to a
 * new render. The abort flag is shared by the whole process, so the test that raises it lowers it
 * again.
 */
#include "voice/card_tts.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/test_support.hpp"
#include "voice/playback.hpp"

namespace lumora::voice_chat {
namespace {
namespace fs = std::filesystem;

TEST(CardTtsSettings, SetSpecClampsAndWritesTheFile) {
    test::TempHome home;
    // A speed of 3.0 is cut to 2.0, a missing volume is written as 1.0 and a missing voice id as
    // null.
    card_tts_set_spec("kokoro", 3, 3.0, std::nullopt, std::nullopt);
    const fs::path file = home.path() / ".config/lumora/card_tts.json";
    EXPECT_EQ(
        test::read_file(file),
        R"({"engine":"kokoro","voice_index":3,"speed":2.0,"volume":1.0,"cartesia_voice_id":null})");
    // A volume of 0.0 is raised to 0.1, the lowest the file may hold; the speed of 0.9 is in range
    // and stays.
    card_tts_set_spec("cartesia", 0, 0.9, 0.0, "v1");
    EXPECT_EQ(
        test::read_file(file),
        R"({"engine":"cartesia","voice_index":0,"speed":0.9,"volume":0.1,"cartesia_voice_id":"v1"})");
    const auto spec = card_tts_spec();
    EXPECT_EQ(spec.engine, "cartesia");
    // Exact comparison is intended: 0.9 written as decimal text has to read back as the same
    // float.
    EXPECT_EQ(spec.speed, 0.9f);
    EXPECT_EQ(spec.volume, 0.1f);
    EXPECT_EQ(spec.cartesia_voice_id, "v1");
    // Nothing but the file itself is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(file.parent_path()))
        ++entries;
    // A temporary file left behind by the write would be counted here.
    EXPECT_EQ(entries, 1u);
}

TEST(CardTtsSettings, ReadingFallsBackToDefaults) {
    test::TempHome home;
    const fs::path file = home.path() / ".config/lumora/card_tts.json";
    // The file is taken whole or not at all. The first row lacks voice_index and speed, so even
    // its valid engine is dropped for "auto". Volume may be missing and unknown keys are ignored,
    // but a repeated key, a negative index, broken JSON or invalid UTF-8 each bring back the
    // defaults.
    struct Case {
        std::string text;
        std::string engine;
        float speed, volume;
    } cases[] = {
        {R"({"engine":"say"})", "auto", 1.0f, 1.0f},
        {R"({"engine":"say","voice_index":2,"speed":1.5})", "say", 1.5f, 1.0f},
        {R"({"engine":"say","voice_index":2,"speed":1.5,"volume":2,"x":1})", "say", 1.5f, 2.0f},
        {R"({"engine":"say","engine":"kokoro","voice_index":2,"speed":1.5})", "auto", 1.0f, 1.0f},
        {R"({"engine":"say","voice_index":-1,"speed":1.5})", "auto", 1.0f, 1.0f},
        {"not json", "auto", 1.0f, 1.0f},
        {"\xff", "auto", 1.0f, 1.0f},
    };
    for (const auto &c : cases) {
        test::write_file(file, c.text);
        const auto spec = card_tts_spec();
        EXPECT_EQ(spec.engine, c.engine) << c.text;
        EXPECT_EQ(spec.speed, c.speed) << c.text;
        EXPECT_EQ(spec.volume, c.volume) << c.text;
    }
    fs::remove(file);
    EXPECT_EQ(card_tts_spec().engine, "auto");
}

TEST(CardTtsSettings, ResolvedAndPlayPlan) {
    // The two flags say whether kokoro and say are available. "auto" and an empty name prefer
    // kokoro, and "auto" goes on to say and then to "none". An engine named outright is kept even
    // when it is unavailable, as the fifth row shows.
    struct Case {
        const char *engine;
        bool kokoro, say;
        const char *out;
    } cases[] = {
        {"auto", true, true, "kokoro"},     {"auto", false, true, "say"},
        {"auto", false, false, "none"},     {"Say", false, true, "say"},
        {"kokoro", false, false, "kokoro"}, {"cartesia", true, true, "cartesia"},
        {"", true, false, "kokoro"},
    };
    for (const auto &c : cases) {
        CardTtsSpec spec;
        spec.engine = c.engine;
        spec.voice_index = 4;
        EXPECT_EQ(spec.resolved(c.kokoro, c.say).engine, c.out) << c.engine;
        EXPECT_EQ(spec.resolved(c.kokoro, c.say).voice_index, 4u);
    }
    test::TempHome home;
    const fs::path clip = home.path() / "clip.wav", empty = home.path() / "empty.wav";
    // Four bytes are no playable sound, but the plan only needs the clip to exist and not be
    // empty.
    test::write_file(clip, "RIFF");
    test::write_file(empty, "");
    CardTtsSpec spec;
    spec.engine = "say";
    EXPECT_TRUE(std::holds_alternative<PlayClip>(card_play_plan(clip.string(), spec, false)));
    // With the last argument true the engine speaks even though a usable clip exists.
    EXPECT_TRUE(std::holds_alternative<PlaySay>(card_play_plan(clip.string(), spec, true)));
    EXPECT_TRUE(std::holds_alternative<PlaySay>(card_play_plan(empty.string(), spec, false)));
    spec.engine = "cartesia";
    EXPECT_TRUE(std::holds_alternative<PlayCartesia>(card_play_plan(std::nullopt, spec, false)));
    spec.engine = "none";
    // Without a clip, an engine of "none" still yields the kokoro plan.
    EXPECT_TRUE(std::holds_alternative<PlayKokoro>(card_play_plan(std::nullopt, spec, false)));
}

TEST(CardClipCache, NamesHashTheVoiceButNotTheVolume) {
    CardTtsSpec base;
    base.engine = "kokoro";
    base.voice_index = 3;
    const std::string name = clip_file_name("12", "Hello", base);
    // SHA-256 of "Hello\0kokoro\03\01.00\0f786b574-daa5-4673-aa0c-cbe3e8534c02".
    EXPECT_EQ(name, "12-e942758b75bccd82.wav");
    // The changes to this copy pile up, and the name must hold after each one. Volume is not
    // hashed, and 1.004 is hashed as "1.00", while 1.01 further down gives another name.
    auto same = base;
    same.volume = 2.5f;
    EXPECT_EQ(clip_file_name("12", "Hello", same), name);
    same.speed = 1.004f;
    EXPECT_EQ(clip_file_name("12", "Hello", same), name);
    same.cartesia_voice_id = "f786b574-daa5-4673-aa0c-cbe3e8534c02"; // the default, resolved
    EXPECT_EQ(clip_file_name("12", "Hello", same), name);
    // The plus sign turns each lambda into a plain function pointer; without it the list would
    // hold four different types and not compile.
    for (auto change :
         {+[](CardTtsSpec &s) { s.engine = "say"; }, +[](CardTtsSpec &s) { s.voice_index = 4; },
          +[](CardTtsSpec &s) { s.speed = 1.01f; },
          +[](CardTtsSpec &s) { s.cartesia_voice_id = "26403c37-80c1-4a1a-8692-540551ca2ae5"; }}) {
        // Starts from base each time, so each difference in name comes from a single changed
        // field.
        auto other = base;
        change(other);
        EXPECT_NE(clip_file_name("12", "Hello", other), name);
    }
    EXPECT_NE(clip_file_name("12", "Hello!", base), name);
    EXPECT_EQ(example_clip_id("42", 3), "42-ex3");
}

TEST(CardClipCache, PruneKeepsOtherIdsAndTheKeptPath) {
    test::TempHome home;
    const fs::path dir = home.path() / "tts";
    // Clips of id "12" are its bare name or the id, a dash and 16 hex digits in either case.
    // "12-ex0" and "123" are other ids that share the prefix, and the last name ends in "g", which
    // is not a hex digit.
    const char *names[] = {"12.wav",
                           "12-0123456789abcdef.wav",
                           "12-0123456789ABCDEF.wav",
                           "12-ex0-0123456789abcdef.wav",
                           "123-0123456789abcdef.wav",
                           "12-fedcba9876543210.wav",
                           "12-0123456789abcdeg.wav"};
    for (const char *n : names)
        test::write_file(dir / n, "x");
    prune_superseded_clips(dir, "12", dir / "12-fedcba9876543210.wav");
    for (const char *n : {"12.wav", "12-0123456789abcdef.wav", "12-0123456789ABCDEF.wav"})
        EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const char *n : {"12-ex0-0123456789abcdef.wav", "123-0123456789abcdef.wav",
                          "12-fedcba9876543210.wav", "12-0123456789abcdeg.wav"})
        EXPECT_TRUE(fs::exists(dir / n)) << n;
    // A cache folder that does not exist yet is no error.
    prune_superseded_clips(home.path() / "missing", "12", {});
}

TEST(CardClipCache, DecisionTreatsEmptyAsMissing) {
    test::TempHome home;
    CardTtsSpec spec;
    spec.engine = "kokoro";
    // The path is returned even when nothing is there, so the caller knows where the rendered clip
    // belongs.
    auto [render, path] = clip_cache_decision(home.path(), "c", "text", spec);
    EXPECT_TRUE(render);
    test::write_file(path, "");
    EXPECT_TRUE(clip_cache_decision(home.path(), "c", "text", spec).first);
    test::write_file(path, "RIFF");
    EXPECT_FALSE(clip_cache_decision(home.path(), "c", "text", spec).first);
    EXPECT_EQ(tts_cache_dir(), home.path() / ".cache/lumora/tts");
}

TEST(CardTtsStop, RaisesTheFlag) {
    // Lowered first so that the check proves stop_card_tts raised it, and lowered again afterwards
    // for later users of the shared flag.
    card_tts_abort()->store(false);
    stop_card_tts();
    EXPECT_TRUE(card_tts_abort()->load());
    card_tts_abort()->store(false);
}

} // namespace
} // namespace lumora::voice_chat
