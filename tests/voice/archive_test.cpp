// The end of a spoken conversation through the command table: saving the tracks (dialog and named
// folder), registering the combined file with a scripted recognizer program, the study note, and
// the speaking evaluation against the loopback model server.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "base/error.hpp"
#include "host/headless.hpp"
#include "library/videos.hpp"
#include "main/command_table.hpp"
#include "providers/config.hpp"
#include "subtitles/speakers.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/fake_whisper.hpp"
#include "support/library_rows.hpp"
#include "support/provider_fixture.hpp"
#include "support/scoped_env.hpp"
#include "voice/archive.hpp"
#include "voice/resample.hpp"
#include "voice/voice_chat_state.hpp"

using namespace lumora;
using namespace lumora::voice_chat;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What read_wav found. The -1 marks a file that could not be opened, which keeps it apart from a
// header-only file with 0 frames.
struct WavInfo {
    sf_count_t frames = -1;
    int rate = 0, channels = 0;
    std::vector<short> samples;
};
// Reads a whole file as interleaved 16-bit samples. A failed open returns the default WavInfo, so
// the caller's check on frames or rate fails instead of the helper.
WavInfo read_wav(const fs::path &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return {};
    WavInfo w{info.frames, info.samplerate, info.channels, {}};
    // sf_read_short counts single samples, not frames, so the buffer holds frames times channels.
    w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_short(f, w.samples.data(), static_cast<sf_count_t>(w.samples.size()));
    sf_close(f);
    return w;
}

// A 48 kHz stereo 16-bit file of `frames` frames.
void write_stereo(const fs::path &path, sf_count_t frames) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    // Two samples per frame: 48000 frames need 96000 zeros and last one second at 48 kHz.
    std::vector<short> zeros(static_cast<std::size_t>(frames * 2), 0);
    sf_write_short(f, zeros.data(), static_cast<sf_count_t>(zeros.size()));
    // Closing completes the WAV header, so the file is ready to be read only after this.
    sf_close(f);
}

// Runs commands against an app whose voice state the test also holds. Tests put samples straight
// into the tracks through voice_, and the commands find them there, so no audio device is
// involved.
class Archive : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        voice_ = std::make_shared<VoiceChatState>();
        // The app and the fixture share one object through the pointer; a copy would leave the
        // commands looking at empty tracks.
        app_.app.states().manage(voice_);
    }
    // Replaces the track's content with n equal samples, under the track's own lock because a
    // command may use the track from another thread. Tracks hold 16 kHz mono, so 16000 samples are
    // one second.
    void fill(const std::shared_ptr<Track> &track, std::size_t n, float v = 0.25f) {
        std::lock_guard lock(track->mu);
        track->clear();
        track->append(std::vector<float>(n, v));
    }
    // Counts over everything recorded since the test began, so expected values add up from one
    // command to the next.
    std::size_t refreshes() {
        std::size_t n = 0;
        for (const auto &[name, payload] : app_.events.events())
            n += name == "library:refresh";
        return n;
    }
    std::shared_ptr<VoiceChatState> voice_;
};

} // namespace

// The expected samples come from resampling the whole array in one go. A writer that works in
// pieces must therefore interpolate across each join exactly as if there were none, or a sample
// near the join differs.
TEST(ArchiveWriting, TheSessionFileMatchesTheResamplingRuleAcrossBlocks) {
    test::TempHome home;
    std::vector<float> samples(7000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01)) * 0.8f;
    save_session_wav(samples, home.path() / "s.wav");
    const auto w = read_wav(home.path() / "s.wav");
    const auto expected = resample_linear(samples, 16000, 48000);
    // These three must stop the test on failure: the loop below indexes w.samples by the expected
    // length and two channels, and would run past the end of a shorter file.
    ASSERT_EQ(w.rate, 48000);
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(static_cast<std::size_t>(w.frames), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The mono signal is written to both channels, so frame i sits at 2i and 2i + 1 with the
        // same value.
        ASSERT_EQ(w.samples[2 * i], to_pcm16(expected[i])) << i;
        ASSERT_EQ(w.samples[2 * i + 1], to_pcm16(expected[i])) << i;
    }
}

// The first pass has all tracks empty, the second has samples only in the combined track. Both
// must count as nothing said, since only the user and AI tracks decide that. The dialog command
// then answers null without an error, while the auto-save command fails with a message.
TEST_F(Archive, NothingSaidMeansNoFilesAndNoDialog) {
    const fs::path dir = home_.path() / "out";
    for (bool combined_only : {false, true}) {
        if (combined_only)
            fill(voice_->combined_track, 16000);
        auto saved = call("voice_save_recording");
        EXPECT_TRUE(saved.ok);
        EXPECT_TRUE(saved.value.is_null());
        auto o = call("voice_auto_save", json{{"dir", dir.string()}});
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.value, "Nothing recorded");
    }
    // Checked after both passes: the refusal has to come before the folder is created.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Archive, AutoSaveWritesThreeFilesAndCreatesTheFolder) {
    // Only the user speaks here, yet all three files must appear. 1600 samples at 16 kHz become
    // 4800 frames at 48 kHz.
    fill(voice_->user_track, 1600);
    const fs::path dir = home_.path() / "a" / "b" / "c";
    auto r = ok("voice_auto_save", {{"dir", dir.string()}});
    ASSERT_TRUE(r.is_array());
    EXPECT_EQ(r[0], dir.string());
    const std::string label = r[1];
    // The register command accepts only labels of the saved form, so a label made here must pass
    // the same rule or the recording could not be registered later.
    EXPECT_NO_THROW(validate_session_label(label));
    const auto user = read_wav(dir / (label + "_user.wav"));
    const auto ai = read_wav(dir / (label + "_ai.wav"));
    const auto combined = read_wav(dir / (label + "_combined.wav"));
    EXPECT_EQ(user.frames, 4800);
    EXPECT_EQ(user.channels, 2);
    EXPECT_EQ(ai.frames, 0); // header only
    EXPECT_EQ(ai.rate, 48000);
    // The combined file comes from its own track and is not mixed from the other two at save time,
    // so it stays empty although the user track has samples.
    EXPECT_EQ(combined.frames, 0);

    // A file where the folder should be.
    test::write_file(home_.path() / "file", "x");
    auto o = call("voice_auto_save", json{{"dir", (home_.path() / "file" / "sub").string()}});
    EXPECT_FALSE(o.ok);
    // rfind with position 0 tests for a prefix. The text after it is the system's reason and may
    // vary.
    EXPECT_EQ(o.value.get<std::string>().rfind("Create dir: ", 0), 0u) << o.value;
}

// Builds its own app instead of using the fixture, because it needs dialogs with prepared answers:
// first a picked folder, then null for a cancelled dialog.
TEST(ArchiveDialog, TheFolderComesFromTheDialogAndCancellingSavesNothing) {
    test::TempHome home;
    const fs::path dir = home.path() / "picked";
    fs::create_directories(dir);
    test::RecordingSink events;
    // Receives what the dialogs were asked to show, so the request can be read back at the end.
    std::FILE *shown = std::tmpfile();
    host::QueuedDialogs dialogs{shown, {json::array({dir.string()}), json(nullptr)}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    auto &voice = app.states().manage(std::make_shared<VoiceChatState>());
    {
        // Samples on the AI side alone are enough to get past the nothing-said check and reach the
        // dialog.
        std::lock_guard lock(voice.ai_track->mu);
        voice.ai_track->append(std::vector<float>(800, 0.1f));
    }
    commands::Registry registry(app, main::command_table());
    // The outcome arrives through a callback, possibly on another thread. Waiting on the future
    // makes the call synchronous and keeps the promise in scope for the callback that refers to
    // it.
    auto call = [&] {
        std::promise<commands::Outcome> done;
        auto answer = done.get_future();
        registry.dispatch_or_reject(
            commands::Call{"voice_save_recording", json::object(),
                           [&done](commands::Outcome o) { done.set_value(std::move(o)); }});
        return answer.get();
    };
    auto first = call();
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, dir.string());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
    auto cancelled = call();
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
    // Still the three files of the first call: cancelling added none.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
    // The dialog asked for a folder.
    std::rewind(shown);
    char line[512] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, shown));
    EXPECT_NE(std::string(line).find("\"directory\":true"), std::string::npos) << line;
    std::fclose(shown);
    // Drops the managed state while the events, dialogs and window that the app refers to still
    // exist. The voice reference must not be used after this.
    app.states().clear();
}

// Walks one recording through a missing file, a first registration, a repeat with speakers and a
// failing speaker. The steps build on each other: later checks use the first video id and the
// running refresh count.
TEST_F(Archive, RegisterTranscribesAndAttachesSpeakers) {
    const fs::path dir = home_.path() / "sessions";
    fs::create_directories(dir);
    const std::string label = "20260301_142530";
    test::FakeWhisper fake(
        "printf '1\\n00:00:00,000 --> 00:00:00,500\\nhello\\n\\n2\\n00:00:00,500 --> "
        "00:00:01,000\\nthere\\n\\n' > \"$OUT.srt\"");
    test::ScopedEnv bin("WHISPER_CLI_BIN", fake.path().string());

    // No file yet: nothing registered.
    auto missing = call("voice_session_register_and_transcribe",
                        json{{"savePath", dir.string()}, {"sessionLabel", label}});
    EXPECT_FALSE(missing.ok);
    const std::string media = (dir / (label + "_combined.wav")).string();
    EXPECT_EQ(missing.value.get<std::string>().rfind("WAV open " + media + ": ", 0), 0u)
        << missing.value;
    // The file is opened before a row is inserted, so a missing one leaves the library empty.
    EXPECT_TRUE(db::get_all_videos(db()).empty());

    write_stereo(media, 48000); // 96,000 samples over two channels
    // A null speaker id counts as none given, which the empty entity list below confirms.
    auto r = ok("voice_session_register_and_transcribe",
                {{"savePath", dir.string()}, {"sessionLabel", label}, {"userSpeakerId", nullptr}});
    ASSERT_TRUE(r.is_object());
    const std::int64_t id = r["videoId"];
    // The recognizer's cues show up only in segmentCount. Transcripts and measurements stay empty
    // or zero, since this test put no conversation into voice_.
    EXPECT_EQ(r, (json{{"videoId", id},
                       {"userTranscript", ""},
                       {"aiTranscript", ""},
                       {"segmentCount", 2},
                       {"acoustic",
                        {{"speechRateWpm", 0.0},
                         {"longPauseCount", 0},
                         {"avgPauseMs", 0.0},
                         {"fillerCount", 0},
                         {"userSpeechSeconds", 0.0},
                         {"userWordCount", 0}}}}));
    auto video = db::get_video_by_id(db(), id);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->title, "Voice Session " + label);
    // 48000 frames at 48 kHz are 1.0 s. Dividing the 96000 interleaved samples by the rate alone
    // would give 2.0.
    EXPECT_DOUBLE_EQ(video->duration_secs.value_or(-1), 1.0);
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_TRUE(db::list_entities(db(), id).empty());

    // One speaker for both sides: one entity. An unknown one fails after the row, which stays.
    test::add_speaker(db(), "spk_me", "Me");
    // Registers the same path again. The entity is then found under the first id, so a repeat must
    // reuse the existing row rather than add another.
    ok("voice_session_register_and_transcribe", {{"savePath", dir.string()},
                                                 {"sessionLabel", label},
                                                 {"userSpeakerId", "spk_me"},
                                                 {"aiSpeakerId", "spk_me"}});
    const auto entities = db::list_entities(db(), id);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0].id.rfind("e_", 0), 0u);
    // The two characters of the prefix and 36 more.
    EXPECT_EQ(entities[0].id.size(), 38u);
    auto unknown =
        call("voice_session_register_and_transcribe",
             json{{"savePath", dir.string()}, {"sessionLabel", label}, {"aiSpeakerId", "nobody"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value.get<std::string>().rfind("attach ai speaker: ", 0), 0u)
        << unknown.value;
    EXPECT_TRUE(db::get_video_by_id(db(), id));
    // One refresh for each of the two successful calls; the failed attach sends none.
    EXPECT_EQ(refreshes(), 2u);

    // Labels not of the saved form never reach the file system.
    for (const char *bad : {"../x", "2024_1", "20260301_14253a", "20260301-142530"}) {
        auto o = call("voice_session_register_and_transcribe",
                      json{{"savePath", dir.string()}, {"sessionLabel", bad}});
        EXPECT_FALSE(o.ok) << bad;
        EXPECT_EQ(o.value.get<std::string>().rfind("Invalid session label: ", 0), 0u) << o.value;
    }
}

TEST_F(Archive, FinalizeReadsTheEvaluationWithItsDefaults) {
    const auto video = test::add_video(db(), "Talk");
    // Only the overall band is given. The other bands then fall back to 5 and every feedback to
    // the default text, as the note shows.
    auto r = ok("voice_session_finalize", {{"videoId", video}, {"eval", {{"overallBand", 6.5}}}});
    // The video has no cues yet, so there is nothing to take words from.
    EXPECT_EQ(r["candidateWords"], json::array());
    const std::string note = r["studyNoteMarkdown"];
    const std::string missing = default_missing_feedback();
    EXPECT_NE(note.find("Overall — Band 6.5\n" + missing), std::string::npos) << note;
    EXPECT_NE(note.find("Pronunciation — Band 5\n" + missing), std::string::npos) << note;
    EXPECT_EQ(refreshes(), 1u);

    test::add_cue(db(), video, 0.0, "Weather changes; weather stays");
    r = ok("voice_session_finalize", {{"videoId", video}, {"eval", json::object()}});
    // Words are lower-cased, repeats dropped and the order of first appearance kept: the second
    // "weather" adds nothing.
    EXPECT_EQ(r["candidateWords"], (json{"weather", "changes", "stays"}));

    // A malformed evaluation is refused before any work.
    auto bad =
        call("voice_session_finalize", json{{"videoId", video}, {"eval", {{"overallBand", "7"}}}});
    // A band sent as the string "7" counts as malformed; it is not converted to a number.
    EXPECT_FALSE(bad.ok);
}

// ---- the speaking evaluation -------------------------------------------------------------

namespace {

// The prompt as the model must receive it, compared character for character. Any change of wording
// in the command has to be made here too.
const std::vector<std::string> kInstructionLines = {
    "You are an IELTS Speaking examiner. Evaluate the candidate's transcript using the four "
    "official band descriptors. Each band is 1.0–9.0 in 0.5 increments. Output ONLY a JSON object "
    "— no markdown fences, no extra text.",
    "",
    "IELTS band-descriptor reminders (abbreviated):",
    "- 9.0: fluent without effort, fully accurate, sophisticated lexis, natural pronunciation",
    "- 7.0: extended discourse with occasional repetition; good lexical range with some "
    "less-common items; wide grammar range with mostly accurate complex structures; clear "
    "pronunciation, no strain on listener",
    "- 6.0: willing to speak at length though hesitation breaks coherence; resource sufficient "
    "with paraphrasing; mix of simple and complex with errors; generally understandable",
    "- 5.0: usually maintains flow but uses repetition/self-correction; limited resource forcing "
    "repetition; basic structures with limited range; pronunciation conveys meaning despite "
    "mispronunciations",
    "- 4.0: cannot respond without noticeable pauses; basic vocabulary; basic structures with "
    "frequent errors; pronunciation causes some strain",
    "",
    "CRITICAL: Your JSON MUST contain EXACTLY these 10 keys in this order. Do NOT omit ANY key. Do "
    "NOT add extra keys. Every Band is a number, every Feedback is a non-empty string:",
    "1) fluencyBand  2) fluencyFeedback  3) lexicalBand  4) lexicalFeedback  5) grammarBand  6) "
    "grammarFeedback  7) pronunciationBand  8) pronunciationFeedback  9) overallBand  10) "
    "overallFeedback",
    "",
    "Format (exact shape):",
    R"({"fluencyBand":N.N,"fluencyFeedback":"...","lexicalBand":N.N,"lexicalFeedback":"...","grammarBand":N.N,"grammarFeedback":"...","pronunciationBand":N.N,"pronunciationFeedback":"...","overallBand":N.N,"overallFeedback":"..."})",
    "",
    "Scoring rules:",
    "- fluencyBand: speech rate naturalness, hesitation, self-correction, coherence of discourse.",
    "Use the acoustic measurements as evidence (very low wpm or many long pauses → cap below 7).",
    "- lexicalBand: range and precision of vocabulary; use of less-common items; collocation; "
    "paraphrasing.",
    "- grammarBand: range and accuracy of structures; complex sentences; error density.",
    "- pronunciationBand: clarity inferred from acoustic measurements + presence/absence of likely "
    "mispronunciation (judged from any garbled transcript regions). If no acoustic data given, "
    "default to 6.0 and note the limitation.",
    "- overallBand: average of the four, rounded to nearest 0.5.",
    "- Each *Feedback string: 1–3 concise English sentences with 1 concrete improvement target.",
    "",
};

// Ends every line with a newline, the last one included, so the closing empty entry leaves a blank
// line before whatever section follows.
std::string instructions() {
    std::string out;
    for (const auto &l : kInstructionLines)
        out += l + "\n";
    return out;
}

// Fractions that show the prompt's rounding, while the answer must return them unrounded.
const json kAcoustic = {{"speechRateWpm", 142.6},     {"longPauseCount", 3},
                        {"avgPauseMs", 512.4},        {"fillerCount", 4},
                        {"userSpeechSeconds", 63.27}, {"userWordCount", 150}};

// Mixes whole and fractional bands, since a reply may write 6 as well as 6.5.
const std::string kGoodReply =
    R"({"fluencyBand":6.5,"fluencyFeedback":"F","lexicalBand":6,"lexicalFeedback":"L",)"
    R"("grammarBand":7,"grammarFeedback":"G","pronunciationBand":6,"pronunciationFeedback":"P",)"
    R"("overallBand":6.5,"overallFeedback":"O"})";

class Evaluation : public test::CommandTest {
  protected:
    // Queues the reply before calling, so that the server has it when the request comes. One push
    // per call also keeps the n-th request at vendor_.body(n), counted from 0.
    commands::Outcome eval_with(const std::string &reply, json args) {
        vendor_.push(test::llm_reply::openai_text(reply));
        return call("voice_llm_eval", std::move(args));
    }
    test::FakeLlmServer vendor_;
    // Must stay below vendor_: members are initialised in order of declaration and this one needs
    // the server's address. On destruction it goes first, before the server.
    test::ScopedBaseUrl local_{llm_provider::Provider::Local, vendor_.base_url()};
};

} // namespace

TEST_F(Evaluation, TheExaminerPromptWithAndWithoutMeasurements) {
    auto plain = eval_with(kGoodReply, {{"transcript", "I like  tea "}});
    ASSERT_TRUE(plain.ok) << plain.value;
    auto body = vendor_.body(0);
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    // The transcript goes out untouched, with its double space and trailing blank.
    EXPECT_EQ(body["messages"][0]["content"], instructions() + "Transcript:\nI like  tea ");
    EXPECT_EQ(body["max_tokens"], 700);
    // 32-bit values travel and answer as their shortest text, not widened (0.30000001192092896).
    EXPECT_EQ(body["temperature"].dump(), "0.3");
    // Without measurements the key is left out of the answer, not set to null.
    EXPECT_FALSE(plain.value.contains("acoustic"));
    EXPECT_EQ(plain.value["overallBand"], 6.5);

    // An empty transcript is still sent. The measurements come before it, rounded for reading:
    // 142.6 becomes 143, 512.4 becomes 512 and 63.27 becomes 63.3.
    auto measured = eval_with(kGoodReply, {{"transcript", ""}, {"acoustic", kAcoustic}});
    ASSERT_TRUE(measured.ok) << measured.value;
    EXPECT_EQ(vendor_.body(1)["messages"][0]["content"],
              instructions() + "Acoustic measurements (objective evidence):\n"
                               "- speech rate: 143 wpm (typical native: 130–160)\n"
                               "- long pauses (>1.5s): 3 occurrences\n"
                               "- average pause: 512 ms\n"
                               "- filler tokens (um/uh/er/hmm): 4\n"
                               "- total speaking time: 63.3 s, 150 words\n"
                               "\n"
                               "Transcript:\n");
    EXPECT_EQ(measured.value["acoustic"]["longPauseCount"], 3);
    // The dump pins key order and number text, which a comparison by value would miss. The order
    // cannot come from kAcoustic, since nlohmann::json sorts its keys.
    EXPECT_EQ(measured.value["acoustic"].dump(),
              R"({"speechRateWpm":142.6,"longPauseCount":3,"avgPauseMs":512.4,"fillerCount":4,)"
              R"("userSpeechSeconds":63.27,"userWordCount":150})");
}

// Sends one reply per case and checks either one key of the answer or the error text. Fences and
// prose around the object are ignored, the first of two objects wins, unknown keys are skipped,
// and a repeated key is an error.
TEST_F(Evaluation, RepliesReadOrRefused) {
    const std::string missing = default_missing_feedback();
    struct Case {
        std::string reply;
        std::optional<std::string> error_prefix; // none: the call succeeds
        std::string check_key;
        json check_value;
    };
    // One character longer than the error message quotes, so the cut at 300 shows.
    const std::string long_prose(301, 'x');
    const std::vector<Case> cases = {
        {"```json\n" + kGoodReply + "\n```", std::nullopt, "fluencyBand", 6.5},
        {"Here you go: " + kGoodReply + " Hope it helps.", std::nullopt, "overallFeedback", "O"},
        {R"({"overallBand":8} {"overallBand":3})", std::nullopt, "overallBand", 8},
        {R"({"overallBand":7,"pronunciationBand":6})", std::nullopt, "pronunciationFeedback",
         missing},
        {R"({"overallBand":7,"mood":"calm"})", std::nullopt, "overallBand", 7},
        {R"({"overallBand":7,"acoustic":{"speechRateWpm":1,"longPauseCount":1,"avgPauseMs":1,)"
         R"("fillerCount":1,"userSpeechSeconds":1,"userWordCount":1}})",
         std::nullopt, "acoustic", nullptr},
        {R"({"overallFeedback":"use } less","overallBand":7})", "JSON parse: ", "", nullptr},
        {R"({"overallBand":"7"})", "JSON parse: ", "", nullptr},
        {R"({"overallBand":7,"overallBand":8})", "JSON parse: ", "", nullptr},
        {long_prose, "LLM returned no JSON. Response: " + std::string(300, 'x'), "", nullptr},
        {"", "LLM returned no JSON. Response: ", "", nullptr},
    };
    for (const auto &c : cases) {
        auto o = eval_with(c.reply, {{"transcript", "hi"}});
        if (!c.error_prefix) {
            ASSERT_TRUE(o.ok) << c.reply << " -> " << o.value;
            // A null check_value means the key must be absent. This covers the reply that brings
            // its own acoustic block: the caller sent none, so it must not reach the answer.
            if (c.check_value.is_null())
                EXPECT_FALSE(o.value.contains(c.check_key)) << c.reply;
            else
                EXPECT_EQ(o.value[c.check_key], c.check_value) << c.reply;
            continue;
        }
        ASSERT_FALSE(o.ok) << c.reply;
        const std::string text = o.value;
        EXPECT_EQ(text.rfind(*c.error_prefix, 0), 0u) << text;
        // The no-JSON message is fixed and compared whole, which also proves the cut. A parse
        // error carries the parser's own wording in the middle, so only its start and the quoted
        // object are checked.
        if (c.error_prefix->rfind("LLM returned", 0) == 0)
            EXPECT_EQ(text, *c.error_prefix);
        else
            EXPECT_NE(text.find("\nJSON: {"), std::string::npos) << text;
    }
    // The object cut at the brace inside the feedback is what the error shows.
    auto cut = eval_with(R"({"overallFeedback":"use } less"})", {{"transcript", "hi"}});
    // Braces are matched without regard to strings: the one after "use" balances the opening brace
    // and ends the object there, which leaves text that cannot be parsed.
    EXPECT_TRUE(cut.value.get<std::string>().ends_with("\nJSON: {\"overallFeedback\":\"use }"))
        << cut.value;
}
