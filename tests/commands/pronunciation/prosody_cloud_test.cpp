// The cloud prosody commands and their pieces: cue groups and clips, word routing, the reference
// clip, the comparison replies, and both commands against a loopback stand-in of the service.
#include "commands/pronunciation/prosody_cloud.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/app.hpp"
#include "commands/speech/generation.hpp"
#include "commands/state.hpp"
#include "library/videos.hpp"
#include "progress/practice.hpp"
#include "pronunciation/recording_paths.hpp"
#include "speech/generation/generation.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/word_rows.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/media_fixtures.hpp"
#include "support/scripted_program.hpp"

namespace lumora::commands::prosody {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using prosody_api::AnalysisResult;
using test::error_of;

// Builds cues from start and end seconds, each with the same two-word text, for tests in which
// only the times matter.
std::vector<ProsodyCue> cues_at(std::initializer_list<std::pair<double, double>> spans) {
    std::vector<ProsodyCue> out;
    for (auto [s, e] : spans)
        out.push_back({"a b", s, e});
    return out;
}

// Goes through from_wire, so the tests work on a result read the way a service reply is, with its
// missing fields filled in by the same code.
AnalysisResult analysis(const std::string &text) {
    AnalysisResult r;
    from_wire(json::parse(text), r);
    return r;
}

// ---- pieces --------------------------------------------------------------------------------

TEST(ProsodyPieces, Grouping) {
    using Groups = std::vector<std::pair<std::size_t, std::size_t>>;
    // `want` holds half-open index ranges: {0, 2} is cues 0 and 1. A gap of exactly 30 s (1 to 31)
    // keeps two cues together and 30.01 s parts them. A total span of 1,600 s is too long for two
    // cues, but one long cue still forms a group, as a cue is not split.
    struct Case {
        std::vector<ProsodyCue> cues;
        Groups want;
    } cases[] = {
        {cues_at({{0, 2}, {2.5, 4}, {40, 42}}), {{0, 2}, {2, 3}}},
        {cues_at({{0, 1000}, {1000.5, 1600}}), {{0, 1}, {1, 2}}},
        {cues_at({{0, 1600}}), {{0, 1}}},
        {cues_at({{0, 1}, {31, 32}}), {{0, 2}}},
        {cues_at({{0, 1}, {31.01, 32}}), {{0, 1}, {1, 2}}},
        {{}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(group_cues_for_prosody(c.cues, kMaxGapSecs, kMaxSpanSecs), c.want);

    // The window runs from the first cue to the last with 0.2 s added on either side, kept inside
    // the audio. Here 0.1 - 0.2 falls below zero and becomes 0.
    auto first = cues_at({{0.1, 2}, {3, 9.9}});
    auto clip = clip_window(first, 10.0);
    EXPECT_DOUBLE_EQ(clip.start, 0.0);
    EXPECT_DOUBLE_EQ(clip.duration, 10.0); // 9.9 + 0.2 is clipped at the audio's end
    EXPECT_DOUBLE_EQ(clip_window(cues_at({{5, 6}}), 100).start, 4.8);
    // The cue lies past the end of 3 s of audio, so nothing would be left of the window; the
    // duration is raised to the minimum instead.
    EXPECT_DOUBLE_EQ(clip_window(cues_at({{5, 6}}), 3).duration, kMinClipSecs);

    // Cue times are sent relative to the start of the clip, since the service only hears the clip.
    // The keys come out in alphabetical order, as nlohmann::json sorts them.
    EXPECT_EQ(prosody_segments_json(cues_at({{0.1, 2}, {3, 9.9}}), 0.0, 9.95).dump(),
              R"([{"end":2.0,"start":0.1,"text":"a b"},{"end":9.9,"start":3.0,"text":"a b"}])");
    // 4.9 - 5.0 is negative and becomes 0, and 6 - 5 = 1 is cut to the clip's length of 0.5.
    EXPECT_EQ(prosody_segments_json(cues_at({{4.9, 6}}), 5.0, 0.5).dump(),
              R"([{"end":0.5,"start":0.0,"text":"a b"}])");
}

TEST(ProsodyPieces, TextAndCounts) {
    const std::string text = "  Well,\t  it\n is \u3000 .  ";
    EXPECT_EQ(normalize_cue_text(text), "Well, it is .");
    std::vector<ProsodyCue> cues{{normalize_cue_text(text), 0, 1}, {"two words", 1, 2}};
    // "Well,", "it", "is" and "." make four and "two words" two more; a lone punctuation mark
    // counts as a token.
    EXPECT_EQ(submitted_token_count(cues), 6u);
    auto r = analysis(R"({"segments":[{"words":[{"text":"a","start":0,"end":1},{"text":"b"},)"
                      R"({"text":"c","start":1,"end":2}]},{"words":[{},{},{},{}]}]})");
    // Three and four words. Those without times or even text are counted, as the number is
    // compared with the tokens submitted.
    EXPECT_EQ(returned_word_count(r), 7u);
}

TEST(ProsodyPieces, Routing) {
    // The word lies across the border at 2, with 0.1 s on each side. It goes to the first cue
    // alone, so it is not stored twice.
    auto word = R"({"segments":[{"words":[{"text":"w","start":1.90,"end":2.10}]}]})";
    auto touching = route_words_to_cues(analysis(word), cues_at({{0, 2}, {2, 4}}), 0.0);
    ASSERT_EQ(touching[0].size(), 1u);
    EXPECT_TRUE(touching[1].empty());
    // The same word now fills the gap between the cues and only touches their edges. That is no
    // overlap, so it is dropped.
    auto apart = route_words_to_cues(analysis(word), cues_at({{0, 1.9}, {2.1, 4}}), 0.0);
    EXPECT_TRUE(apart[0].empty() && apart[1].empty());

    // Shifted by the clip start, sorted by start, the untimed word never stored.
    auto routed = route_words_to_cues(
        analysis(R"({"segments":[{"words":[{"text":"late","start":1.5,"end":1.8},)"
                 R"({"text":"none"},{"text":"early","start":0.1,"end":0.3,"align_score":0.5,)"
                 R"("visual":{"pitch_norm":1}}]}]})"),
        cues_at({{10, 12}}), 10.0);
    ASSERT_EQ(routed[0].size(), 2u);
    // The reply had this word last. The order comes from the start times, and 0.1 in the clip
    // becomes 10.1 in the video.
    EXPECT_EQ(routed[0][0].text, "early");
    EXPECT_DOUBLE_EQ(routed[0][0].start, 10.1);
    // The service's `align_score` is what is kept as the confidence.
    EXPECT_FLOAT_EQ(routed[0][0].confidence, 0.5f);
    // One prosody field is enough to write the object, with null for the ones that are missing.
    EXPECT_EQ(routed[0][0].prosody_json,
              R"({"prosody":null,"stress_match":null,"syllables":null,"visual":{"pitch_norm":1}})");
    EXPECT_EQ(routed[0][1].text, "late");
    // A word with none of the prosody fields gets no JSON at all, rather than an object full of
    // nulls.
    EXPECT_FALSE(routed[0][1].prosody_json);
}

// Lowest byte first, as RIFF wants its sizes: 1000 is 0x3E8 and becomes e8 03 00 00.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}
// A RIFF chunk starts at an even offset, so a body of odd length gets a zero byte after it. The
// size field does not count that byte.
std::string chunk(const std::string &id, const std::string &body) {
    return id + le32(static_cast<std::uint32_t>(body.size())) + body +
           (body.size() % 2 ? std::string(1, '\0') : "");
}

TEST(ProsodyPieces, WavChunkWalk) {
    const std::string fmt = chunk("fmt ", std::string(16, 'f'));
    // The RIFF size is left at 0 on purpose of the test: the walk has to go by the chunks and the
    // length of the data it was given.
    auto wav = [](const std::string &chunks) { return "RIFF" + le32(0) + "WAVE" + chunks; };
    // "odd" is three bytes and a pad byte. A walk that forgot the pad would read the next id one
    // byte too early and miss "data".
    EXPECT_EQ(wav_data_length(wav(fmt + chunk("LIST", "odd") + chunk("data", "abcd"))), 4u);
    // A size past the end counts what is there.
    EXPECT_EQ(wav_data_length(wav(fmt + "data" + le32(1000) + "xy")), 2u);
    // An empty data chunk gives a length of 0, which is not the same as the missing value for a
    // file that has no such chunk.
    EXPECT_EQ(wav_data_length(wav(fmt + chunk("data", ""))), 0u);
    // In turn: too short, no data chunk, a wrong first tag, and a LIST chunk whose size of 99 runs
    // past the end. The "data" inside that last one is part of its body and must not be taken for
    // a chunk.
    for (const std::string &bad : {std::string("RIFF"), wav(fmt), "RIFX" + le32(0) + "WAVE" + fmt,
                                   wav(fmt + "LIST" + le32(99) + "data")})
        EXPECT_FALSE(wav_data_length(bad)) << bad.size();
}

// Runs extract_segment_wav_16k with TMPDIR pointing to an empty folder of the test's own, so that
// a leftover file can be seen.
class ReferenceClip : public ::testing::Test {
  protected:
    test::TempHome home_;
    fs::path tmp_ = home_.path() / "tmp";
    // Only here to create the folder at the right moment: after `tmp_` has its path and before
    // `tmpdir_` makes it the temporary folder. The order of these members matters.
    bool made_ = fs::create_directories(tmp_);
    test::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    bool tmp_is_empty() { return fs::is_empty(tmp_); }
};

TEST_F(ReferenceClip, RealConverterWithItsListChunk) {
    const fs::path media = home_.path() / "line.mp4";
    test::make_av_clip(media, 2);
    // Start and end are equal, so it is refused for its length alone, even though the media file
    // is good.
    EXPECT_EQ(error_of([&] { extract_segment_wav_16k(media.string(), 700, 700); }),
              "empty segment");
    // The seek is held at 0, while the length is still 1000 - (-500) = 1500 ms. That is why 1.5 s
    // is expected below.
    const std::string bytes = extract_segment_wav_16k(media.string(), -500, 1000);
    // ffmpeg writes a LIST chunk before "data": a 78-byte header.
    ASSERT_GT(bytes.size(), 78u);
    // 12 bytes of RIFF head and a 24-byte "fmt " chunk put the next chunk at offset 36. Taking the
    // header for a fixed 44 bytes would count 34 bytes too many as audio.
    EXPECT_EQ(bytes.substr(36, 4), "LIST");
    EXPECT_EQ(wav_data_length(bytes), bytes.size() - 78);
    // 1.5 s at 32,000 bytes a second is 48,000 bytes; the margin is a hundredth of a second.
    EXPECT_NEAR(static_cast<double>(bytes.size() - 78) / 32000.0, 1.5, 0.01);
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ReferenceClip, ConverterOutcomes) {
    const fs::path media = home_.path() / "line.mp4";
    // One byte is enough, since the scripted converters below do not read their input.
    test::write_file(media, "x");
    // The script writes its arguments here, one to a line, so the command line can be checked
    // afterwards.
    const fs::path args = home_.path() / "args";
    // Writes a WAV whose "data" chunk is empty to the last argument.
    auto ffmpeg = test::scripted_program(
        home_.path(), "ffmpeg-empty",
        "printf '%s\\n' \"$@\" > '" + args.string() +
            "'\nout=\"${@: -1}\"; out=\"${out#file:}\"\n"
            "printf 'RIFF\\x24\\0\\0\\0WAVEfmt \\x10\\0\\0\\0\\x01\\0\\x01\\0\\x80\\x3e\\0\\0"
            "\\0\\x7d\\0\\0\\x02\\0\\x10\\0data\\0\\0\\0\\0' > \"$out\"");
    {
        // The inner block ends this override before the failing converters are put in its place.
        test::ScopedEnv bin("FFMPEG_BIN", ffmpeg.string());
        // The script exits with success and its header is well formed. Only the length of the data
        // chunk tells that the clip holds no audio.
        EXPECT_EQ(error_of([&] { extract_segment_wav_16k(media.string(), -500, 1000); }),
                  "reference clip is empty");
        EXPECT_TRUE(tmp_is_empty());
        auto argv = test::read_file(args);
        // ffmpeg applies options placed before -i to the input, so the seek and the length limit
        // what is read. The text up to the first "-i" is therefore checked as a whole.
        EXPECT_EQ(argv.substr(0, argv.find("-i")), "-ss\n0.000\n-t\n1.500\n");
        EXPECT_NE(argv.find("-ac\n1\n-ar\n16000\n-vn\n-loglevel\nerror\n-y\n"), std::string::npos);
    }
    auto failing =
        test::scripted_program(home_.path(), "ffmpeg-fail", "echo '  bad input  ' >&2\nexit 1");
    // Fails without a word on stderr, to test the message when there is nothing to quote.
    auto silent = test::scripted_program(home_.path(), "ffmpeg-quiet", "exit 1");
    test::ScopedEnv bin("FFMPEG_BIN", failing.string());
    // The converter's output is trimmed before it is added, so the blanks around "bad input" are
    // gone.
    EXPECT_EQ(error_of([&] { extract_segment_wav_16k(media.string(), 0, 1000); }),
              "ffmpeg failed to extract reference clip: bad input");
    // Laid over `bin`, which is still in force. The two are destroyed in reverse order, so this
    // one ends first.
    test::ScopedEnv bin2("FFMPEG_BIN", silent.string());
    EXPECT_EQ(error_of([&] { extract_segment_wav_16k(media.string(), 0, 1000); }),
              "ffmpeg failed to extract reference clip");
    // The temporary output is removed after a failed conversion as well.
    EXPECT_TRUE(tmp_is_empty());
}

TEST(ProsodyPieces, ComparisonReplyForms) {
    // The smallest reply that carries a result. Every other part must come out as null or empty
    // and not be left out, so the shape of the answer stays the same.
    prosody_api::CompareOutcome bare;
    from_wire(json::parse(R"({"comparison":{"status":"ok"}})"), bare);
    nlohmann::ordered_json reply = ProsodyCompareResult::from_outcome(bare);
    EXPECT_EQ(reply.dump(),
              R"({"report":{"status":"ok","reason":null,"overall":null,"dimensions":{},)"
              R"("findings":[]},"fidelity":{"available":false,"reference_words":[],)"
              R"("user_words":[]},"phoneme_breakdown":[],"attempt_id":null,"accuracy":null})");
    // The stored form sorts its keys, unlike the reply above, which keeps the order of its fields.
    EXPECT_EQ(prosody_raw_json({}, bare.comparison).dump(),
              R"({"phoneme_breakdown":[],"report":{"dimensions":{},"findings":[],)"
              R"("overall":null,"reason":null,"status":"ok"},"source":"prosody_compare"})");

    // Word "a" has no phonemes and is left out of the breakdown. Word "b" has 80 and 60, which
    // gives an accuracy of 70; its second phoneme names no expected sound and gets an empty
    // string.
    prosody_api::CompareOutcome o;
    from_wire(
        json::parse(R"({"comparison":{"status":"ok"},"learner":{"segments":[{"words":[)"
                    R"({"text":"a","phonemes":[]},{"text":"b","expected_word":"bee",)"
                    R"("phonemes":[{"expected_ipa":"b","accuracy":80},{"accuracy":60}]}]}]}})"),
        o);
    auto r = ProsodyCompareResult::from_outcome(o);
    ASSERT_EQ(r.phoneme_breakdown.size(), 1u);
    EXPECT_EQ(r.accuracy, 70.0f);
    EXPECT_EQ(
        nlohmann::ordered_json(r.phoneme_breakdown[0]).dump(),
        R"({"text":"b","phonemes":[{"expected_ipa":"b","accuracy":80.0,"candidates":[],)"
        R"("char_start":null,"char_end":null,"worse_than_ref":null,"tip":null,"vs_ref":null},)"
        R"({"expected_ipa":"","accuracy":60.0,"candidates":[],"char_start":null,)"
        R"("char_end":null,"worse_than_ref":null,"tip":null,"vs_ref":null}],)"
        R"("expected_word":"bee","align_confidence":null})");
    // Sorted at every level.
    auto raw = prosody_raw_json(r.phoneme_breakdown, o.comparison).dump();
    EXPECT_NE(raw.find(R"({"align_confidence":null,"expected_word":"bee","phonemes":[{"accuracy")"),
              std::string::npos)
        << raw;

    // NaN has no form in JSON and is written as null, so a NaN score looks the same as an absent
    // one.
    PronunciationAttemptOut out{7,     81.5f,        std::nanf(""), std::nullopt,
                                90.0f, std::nullopt, "Mock",        json{{"mock", true}}};
    EXPECT_EQ(nlohmann::ordered_json(out).dump(),
              R"({"id":7,"accuracy_score":81.5,"fluency_score":null,"completeness_score":null,)"
              R"("pron_score":90.0,"display_text":null,"status":"Mock","raw":{"mock":true}})");
}

// ---- the analysis command against a stand-in service ------------------------------------------

// Aligns every token of every submitted cue, evenly over the cue; answers a normalisation from
// the requests listed in `normalize_from`, fewer words to request `short_request`, or `status`.
struct AnalysisService {
    // Held by the handler while it fills `forms` and builds its answer.
    std::mutex mu;
    std::vector<std::map<std::string, httplib::MultipartFormData>> forms;
    // Holds request numbers that start at 1, like `short_request`, whose 0 therefore matches no
    // request.
    std::set<int> normalize_from;
    int short_request = 0;
    int status = 200;
    std::string error_body;

    // The handler keeps a pointer to this object, so it has to stay alive for as long as requests
    // can come in.
    void install(test::FakeHttpServer &fake) {
        fake.post("/v1/analyses", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(mu);
            std::map<std::string, httplib::MultipartFormData> form;
            for (const auto &[name, f] : req.files)
                form[name] = f;
            // Stored before the status is looked at. A refused request is therefore numbered too,
            // and n is 1 for the first.
            forms.push_back(form);
            const int n = static_cast<int>(forms.size());
            if (status != 200) {
                res.status = status;
                res.set_content(error_body, "text/plain");
                return;
            }
            json segments = json::array();
            // One reply segment for each submitted cue, in the same order, with times relative to
            // the clip as they were sent.
            for (const auto &seg : json::parse(form["segments"].content)) {
                std::vector<std::string> tokens;
                std::istringstream in(seg["text"].get<std::string>());
                // Splits at whitespace, which gives the same number as submitted_token_count for
                // text that has been normalised.
                for (std::string t; in >> t;)
                    tokens.push_back(t);
                // Takes the last token from every cue of this one request, so the reply has fewer
                // words than were submitted.
                if (n == short_request)
                    tokens.pop_back();
                const double s = seg["start"], e = seg["end"];
                json words = json::array();
                for (std::size_t j = 0; j < tokens.size(); ++j) {
                    // For "hello world" from 0.1 to 2 the step is 0.95 s: the words run from 0.1
                    // to 1.05 and from 1.05 to 2.
                    const double k = static_cast<double>(tokens.size());
                    words.push_back({{"text", tokens[j]},
                                     {"start", s + (e - s) * static_cast<double>(j) / k},
                                     {"end", s + (e - s) * static_cast<double>(j + 1) / k},
                                     {"align_score", 0.75},
                                     {"prosody", {{"req", n}}}});
                }
                segments.push_back({{"words", words}});
            }
            json reply{{"segments", segments}};
            // The bounds carry the request number, so a test can see which reply they were learned
            // from.
            if (normalize_from.count(n))
                reply["normalization"] = {{"font_size", {{"p_low", n}, {"p_high", 2 * n}}},
                                          {"color", {{"p_low", 0.5}, {"p_high", 9}}}};
            res.set_content(reply.dump(), "application/json");
        });
    }
};

// 16 kHz mono 16-bit silence.
void write_silence_wav(const fs::path &p, double secs) {
    // The number of samples is cut to a whole one before it is doubled, so the data does not end
    // in half a sample. 0.5 s gives 16,000 bytes.
    const auto data = static_cast<std::uint32_t>(secs * 16000) * 2;
    std::string head = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) +
                       std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) +
                       std::string("\x02\x00\x10\x00", 4) + "data" + le32(data);
    test::write_file(p, head + std::string(data, '\0'));
}

// Runs the analysis with a fake service, a sleep that returns at once and a recording meter. Tests
// add cues with cue(), run analyze(), and then compare the forms sent, the words stored, the
// progress events and the metered units.
class ProsodyCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        video_ = db::upsert_video(db(), media_, "a").id;
        // Polling takes no real time this way, and a test can act between two polls through
        // `on_sleep_`.
        deps_.clock.sleep = [this](std::chrono::milliseconds) {
            if (on_sleep_)
                on_sleep_();
        };
        deps_.meter = [this](usage_reporter::UsageEvent e, std::optional<std::string> token) {
            std::lock_guard lock(mu_);
            metered_.push_back(e);
            // Each metered event must carry the caller's access token; the tests that get as far
            // as the meter all pass "tok".
            EXPECT_EQ(token, "tok");
        };
    }
    // A video id of 0 stands for the fixture's own video. Times are given in seconds.
    std::int64_t cue(double s, double e, const std::string &text, std::int64_t video = 0) {
        return db::insert_subtitle(db(), video ? video : video_, s, e, text, {}).id;
    }
    std::uint64_t analyze(const std::vector<std::int64_t> &ids) {
        return run_subtitle_prosody_analysis(app_.app, *state_, video_, media_, ids, "tok",
                                             std::nullopt, deps_);
    }
    std::vector<std::string> word_texts() {
        std::vector<std::string> out;
        for (const auto &w : db::get_words(db(), video_))
            out.push_back(w.text);
        return out;
    }
    // Only the payloads of the progress event, in the order they were sent; other events are
    // passed over.
    std::vector<json> progress() {
        std::vector<json> out;
        for (const auto &[name, payload] : app_.events.events())
            if (name == kCardProgressEvent)
                out.push_back(payload);
        return out;
    }

    // Declared before `base_`, which needs its URL.
    test::FakeHttpServer fake_;
    test::ScopedEnv base_{"PROSODY_API_BASE_URL", fake_.url()};
    // A temporary folder of the test's own, to see that nothing is left in it.
    fs::path tmp_ = home_.path() / "tmp";
    bool made_tmp_ = fs::create_directories(tmp_);
    test::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
    // No such file exists. Tests that keep this path write the cached WAV themselves, so that
    // nothing has to be converted.
    std::string media_ = "/media/a.mp4";
    std::int64_t video_ = 0;
    generation::CloudDeps deps_;
    std::function<void()> on_sleep_;
    std::mutex mu_;
    std::vector<usage_reporter::UsageEvent> metered_;
};

TEST_F(ProsodyCommands, AnalysisInGroupsLearnsNormBoundsOnce) {
    AnalysisService svc;
    // Both the second and the third reply offer bounds, which shows whether the later ones replace
    // the earlier.
    svc.normalize_from = {2, 3};
    svc.install(fake_);
    // The cached WAV has to be in place before the run, as it could not be made from a media file
    // that does not exist.
    write_silence_wav(generation::cached_16k_wav_path(video_, media_), 100);
    // Given out of order; the blank cue and the one with end <= start are skipped silently.
    std::vector<std::int64_t> ids{cue(80, 82, "third  one"),   cue(0.1, 2, " hello\tworld "),
                                  cue(40, 42, "second group"), cue(2.5, 4, "good day"),
                                  cue(50, 51, " \n "),         cue(60, 60, "zero")};
    // Six ids less the blank cue and the one of zero length.
    EXPECT_EQ(analyze(ids), 4u);

    // Sorted by time, the cues are 36 s and 38 s apart after the second and the third, both more
    // than 30 s. That makes groups of two, one and one.
    ASSERT_EQ(svc.forms.size(), 3u);
    auto &first = svc.forms[0];
    EXPECT_EQ(first["file"].filename, "audio.wav");
    EXPECT_EQ(first["file"].content_type, "audio/wav");
    EXPECT_EQ(first["file"].content.substr(0, 4), "RIFF");
    EXPECT_EQ(first["whisper_model"].content, "base");
    EXPECT_EQ(first["language"].content, "en");
    // The first clip starts at 0, because 0.1 less the padding is below it, so the times are
    // unchanged. The tab and the outer blanks of the text have been normalised.
    EXPECT_EQ(first["segments"].content,
              R"([{"end":2.0,"start":0.1,"text":"hello world"},{"end":4.0,"start":2.5,)"
              R"("text":"good day"}])");
    // Neither the first nor the second request can know any bounds yet.
    EXPECT_EQ(first.count("norm_bounds"), 0u);
    EXPECT_EQ(svc.forms[1].count("norm_bounds"), 0u);
    // Learned from the second reply, sent with the third, never rewritten by it.
    const std::string learned =
        R"({"energy_p_high":4.0,"energy_p_low":2.0,"pitch_p_high":9.0,"pitch_p_low":0.5})";
    // The second reply had font_size from 2 to 4 and color from 0.5 to 9. They are kept under the
    // names energy and pitch.
    EXPECT_EQ(svc.forms[2]["norm_bounds"].content, learned);
    EXPECT_EQ(db::get_prosody_norm_bounds(db(), video_), learned);

    EXPECT_EQ(word_texts(), (std::vector<std::string>{"hello", "world", "good", "day", "second",
                                                      "group", "third", "one"}));
    auto words = db::get_words(db(), video_);
    // Words are stored in milliseconds of the video: 0.1 s is 100, and "world" ends with its cue
    // at 2 s, which is 2000.
    EXPECT_EQ(words[0].start_time, 100);
    EXPECT_EQ(words[1].end_time, 2000);
    EXPECT_FLOAT_EQ(words[0].confidence, 0.75f);
    // The request number inside shows that the word came from the first reply.
    EXPECT_EQ(words[0].prosody_json,
              R"({"prosody":{"req":1},"stress_match":null,"syllables":null,"visual":null})");

    // One event before the first request and one after each group, counted in cues and not in
    // groups.
    std::vector<json> want{{{"done", 0}, {"total", 4}},
                           {{"done", 2}, {"total", 4}},
                           {{"done", 3}, {"total", 4}},
                           {{"done", 4}, {"total", 4}}};
    EXPECT_EQ(progress(), want);
    ASSERT_EQ(metered_.size(), 3u);
    EXPECT_EQ(metered_[0].service, usage_reporter::Service::Runpod);
    // The first clip runs from 0 to the end of the second cue at 4 s plus 0.2 s of padding. The
    // sum is floating point, hence the small tolerance.
    EXPECT_NEAR(metered_[0].units, 4.2, 1e-9);
    EXPECT_EQ(metered_[0].count, 1u);
    // The slices went with their private folder.
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ProsodyCommands, StoredBoundsAreSentAndKept) {
    AnalysisService svc;
    // Both replies offer bounds, so a run that replaced the stored ones would be noticed.
    svc.normalize_from = {1, 2};
    svc.install(fake_);
    write_silence_wav(generation::cached_16k_wav_path(video_, media_), 100);
    // Bounds that are already stored go out with the first request, as the very text that was
    // saved. The key is none the service uses, which shows that the text is not rebuilt.
    db::set_prosody_norm_bounds(db(), video_, R"({"kept":1})");
    EXPECT_EQ(analyze({cue(1, 2, "a"), cue(50, 51, "b")}), 2u);
    ASSERT_EQ(svc.forms.size(), 2u);
    for (auto &f : svc.forms)
        EXPECT_EQ(f["norm_bounds"].content, R"({"kept":1})");
    EXPECT_EQ(db::get_prosody_norm_bounds(db(), video_), R"({"kept":1})");
}

TEST_F(ProsodyCommands, AnalysisFailuresKeepEarlierGroups) {
    AnalysisService svc;
    // Only the third request gets too few words, after two groups have been stored.
    svc.short_request = 3;
    svc.install(fake_);
    write_silence_wav(generation::cached_16k_wav_path(video_, media_), 100);
    std::vector<std::int64_t> ids{cue(0, 2, "one two"), cue(40, 42, "three"),
                                  cue(80, 82, "four five")};
    // "four five" was submitted and one word came back. The numbers at the end count cues: the two
    // of the earlier groups out of three.
    EXPECT_EQ(error_of([&] { analyze(ids); }),
              "prosody pod returned 1 words for 2 submitted \u2014 it transcribed instead of "
              "aligning (analyze-v2 unsupported; redeploy the pod) (analyzed 2/3 cards)");
    // The single word of the short reply is not stored, while the words of the groups before it
    // stay.
    EXPECT_EQ(word_texts(), (std::vector<std::string>{"one", "two", "three"}));
    // The short reply is metered too, because the service did the work.
    EXPECT_EQ(metered_.size(), 3u);

    // A refusal: the body capped at 240 characters in the text, nothing counted as done.
    svc.status = 500;
    // The blanks are trimmed before the cut, so the 240 characters kept are all from the body,
    // followed by an ellipsis.
    svc.error_body = "  " + std::string(300, 'e') + "  ";
    EXPECT_EQ(error_of([&] { analyze(ids); }),
              "prosody API 500 Internal Server Error: " + std::string(240, 'e') +
                  "\u2026 (analyzed 0/3 cards)");
    // A request that was refused adds no event.
    EXPECT_EQ(metered_.size(), 3u);
}

TEST_F(ProsodyCommands, AnalysisRefusalsBeforeAnyRequest) {
    AnalysisService svc;
    svc.install(fake_);
    auto other = db::upsert_video(db(), "/media/b.mp4", "b").id;
    // A single cue of another video refuses the whole selection, including the cue that does
    // belong.
    EXPECT_EQ(error_of([&] {
                  analyze({cue(0, 1, "mine"), cue(0, 1, "theirs", other)});
              }),
              "subtitle does not belong to this video");

    // An empty selection still makes the cached WAV first.
    media_ = (home_.path() / "talk.m4a").string();
    // A real file this time, because the WAV has to be made from it.
    test::make_audio_only(media_, 1);
    video_ = db::upsert_video(db(), media_, "talk").id;
    EXPECT_EQ(error_of([&] { analyze({}); }), "No analyzable text in the selected subtitles");
    // The call failed, but the WAV stays in the cache for the next run.
    EXPECT_TRUE(fs::exists(generation::cached_16k_wav_path(video_, media_)));
    // So does a cue that starts at the audio's end.
    EXPECT_EQ(error_of([&] { analyze({cue(5, 6, "late")}); }),
              "No analyzable text in the selected subtitles");
    // Not one of the refusals above got as far as the service.
    EXPECT_EQ(fake_.count(), 0u);

    EXPECT_EQ(ok("has_prosody_words", {{"videoId", video_}}), false);
}

// ---- the comparison command -------------------------------------------------------------------

// A comparison service: the submitted form, then the status replies of `script` (the last
// repeats).
struct ComparisonService {
    std::mutex mu;
    std::map<std::string, httplib::MultipartFormData> form;
    std::deque<std::string> script;
    void install(test::FakeHttpServer &fake) {
        fake.post("/v1/comparisons", [this](const httplib::Request &req, httplib::Response &res) {
            // The form and the script are touched from the server's thread, so both handlers take
            // the lock.
            std::lock_guard lock(mu);
            for (const auto &[name, f] : req.files)
                form[name] = f;
            // The id given here has to match the path of the status handler below.
            res.set_content(R"({"id":"c1","status":"queued"})", "application/json");
        });
        fake.get("/v1/comparisons/c1", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mu);
            // `script` must hold at least one reply before the first poll, since front() needs an
            // element.
            std::string body = script.front();
            // The last reply stays in place, so further polls get the same answer and do not empty
            // the script.
            if (script.size() > 1)
                script.pop_front();
            res.set_content(body, "application/json");
        });
    }
};

// A finished comparison with results that can be worked out by hand: phonemes of 90 and 70 average
// 80, the target syllable has the higher prominence (2 against 1) and so matches the stress, and a
// start of 0.2 s is 200 ms.
const std::string kOutcome =
    R"({"status":"done","result":{"comparison":{"status":"ok","overall":77,)"
    R"("dimensions":{"melody":{"score":70,"n_compared":3}}},)"
    R"("reference":{"segments":[{"words":[{"text":"hi","start":0.1,"end":0.4,)"
    R"("syllables":[{"is_target":true,"prominence":2},{"prominence":1}]}]}]},)"
    R"("learner":{"segments":[{"words":[{"text":"hi","start":0.2,"end":0.5,)"
    R"("phonemes":[{"expected_ipa":"h","accuracy":90},{"expected_ipa":"aI","accuracy":70}]}]}]}}})";

class ProsodyCompare : public ProsodyCommands {
  protected:
    void SetUp() override {
        // The base set-up comes first, as it opens what the next steps need. The path and the
        // video id are then replaced by those of a real clip, from which the reference can be cut.
        ProsodyCommands::SetUp();
        media_ = (home_.path() / "line.mp4").string();
        test::make_av_clip(media_, 2);
        video_ = db::upsert_video(db(), media_, "line").id;
        fs::create_directories(recording_paths::recordings_root());
        take_ = recording_paths::recordings_root() / "pron_1.wav";
        write_silence_wav(take_, 0.5);
        svc_.install(fake_);
    }
    // The text "Hi!" differs from the cues' own text, so a test can tell which of the two is sent
    // and stored.
    ProsodyCompareResult compare(std::int64_t subtitle, const std::string &path,
                                 std::optional<std::string> token = "tok") {
        return run_subtitle_prosody_compare(app_.app, *state_, subtitle, path, "Hi!", token, deps_);
    }
    fs::path take_;
    ComparisonService svc_;
};

TEST_F(ProsodyCompare, StoresTheAttemptAndAnswersThreeViews) {
    // One unfinished status and then the result, which makes exactly one wait between two polls.
    svc_.script = {R"({"status":"running"})", kOutcome};
    int sleeps = 0;
    // A cancellation meanwhile does not stop a comparison.
    on_sleep_ = [&] {
        ++sleeps;
        generation::cancel_generation(*state_);
    };
    const auto id = cue(0.2505, 0.9999, "hi");
    // Given by a roundabout path: the file read is the one it resolves to, the path kept by its
    // place in the data folder.
    const std::string given = (take_.parent_path() / ".." / "recordings" / "pron_1.wav").string();
    nlohmann::ordered_json reply = compare(id, given);
    EXPECT_EQ(sleeps, 1);

    // The reply did not give `n_issues`, so it is reported as 0; `reason` was missing too and
    // stays null.
    EXPECT_EQ(reply["report"].dump(),
              R"({"status":"ok","reason":null,"overall":77.0,"dimensions":{"melody":)"
              R"({"score":70.0,"n_compared":3,"n_issues":0}},"findings":[]})");
    EXPECT_EQ(reply["fidelity"]["available"], true);
    EXPECT_EQ(reply["fidelity"]["reference_words"][0]["stress_match"], true);
    EXPECT_EQ(reply["fidelity"]["user_words"][0]["start_ms"], 200.0);
    EXPECT_EQ(reply["phoneme_breakdown"].size(), 1u);
    EXPECT_EQ(reply["accuracy"], 80.0);

    // The form, as the service saw it.
    EXPECT_EQ(svc_.form["reference_file"].filename, "reference.wav");
    EXPECT_EQ(svc_.form["reference_file"].content_type, "audio/wav");
    // 250 ms to 999 ms of the line: 749 ms at 16 kHz after a 78-byte header.
    EXPECT_NEAR(static_cast<double>(svc_.form["reference_file"].content.size() - 78), 749 * 32.0,
                320.0);
    EXPECT_EQ(svc_.form["learner_file"].filename, "learner.wav");
    // The learner's WAV goes out byte for byte, without a conversion.
    EXPECT_EQ(svc_.form["learner_file"].content, test::read_file(take_));
    EXPECT_EQ(svc_.form["text"].content, "Hi!");
    EXPECT_EQ(svc_.form["whisper_model"].content, "base");
    EXPECT_EQ(svc_.form["language"].content, "en");
    EXPECT_EQ(svc_.form["synced_audio"].content, "false");

    auto rows = db::list_pronunciation_attempts(db(), id, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(reply["attempt_id"], rows[0].id);
    EXPECT_EQ(rows[0].reference_text, "Hi!");
    EXPECT_EQ(rows[0].audio_path, std::filesystem::path(given).lexically_normal().string());
    EXPECT_EQ(rows[0].language, "en");
    // The mean over the phonemes is stored as the accuracy. A comparison has no pronunciation
    // score, so that column stays empty.
    EXPECT_EQ(rows[0].accuracy_score, 80.0f);
    EXPECT_FALSE(rows[0].pron_score);
    auto raw = json::parse(rows[0].raw_json);
    EXPECT_EQ(raw["source"], "prosody_compare");
    EXPECT_EQ(raw["report"]["dimensions"]["melody"]["score"], 70.0);
    // The reply keeps the order of its fields and the stored text may not, so both are parsed into
    // plain json, which compares without regard to order.
    EXPECT_EQ(json::parse(*rows[0].fidelity_json), json::parse(reply["fidelity"].dump()));
}

TEST_F(ProsodyCompare, NoPhonemesAndAFailedInsert) {
    // Finished at the first poll. The reply has no reference part, and the learner's word has
    // neither phonemes nor times.
    svc_.script = {R"({"status":"done","result":{"comparison":{"status":"ok"},)"
                   R"("learner":{"segments":[{"words":[{"text":"hi","phonemes":[]}]}]}}})"};
    const auto id = cue(0, 1, "hi");
    nlohmann::ordered_json reply = compare(id, take_.string());
    EXPECT_TRUE(reply["phoneme_breakdown"].empty());
    EXPECT_TRUE(reply["accuracy"].is_null());
    EXPECT_EQ(reply["fidelity"]["available"], false);
    auto rows = db::list_pronunciation_attempts(db(), id, 10);
    ASSERT_EQ(rows.size(), 1u);
    // No phonemes means no accuracy at all. A stored 0 would look like a very bad attempt.
    EXPECT_FALSE(rows[0].accuracy_score);

    db().locked_conn()->execute("CREATE TRIGGER refuse BEFORE INSERT ON pronunciation_attempts "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    nlohmann::ordered_json unstored = compare(id, take_.string());
    // The comparison is still answered when its row cannot be stored; the null id tells the caller
    // that there is no attempt to refer to.
    EXPECT_TRUE(unstored["attempt_id"].is_null());
    EXPECT_EQ(unstored["report"]["status"], "ok");
    EXPECT_EQ(db::list_pronunciation_attempts(db(), id, 10).size(), 1u);
}

TEST_F(ProsodyCompare, RefusalsInTheirOrder) {
    const auto id = cue(0, 1, "hi");
    // Outside the recordings folder: refused before the cue is read (none exists) and unsent.
    const fs::path outside = home_.path() / "elsewhere.wav";
    // A well-formed recording, so that its place is the only reason to refuse it.
    write_silence_wav(outside, 0.2);
    EXPECT_EQ(error_of([&] { compare(999, outside.string()); }),
              outside.string() + " is outside the app's recordings directory, so it will not be "
                                 "read.");
    // A missing video is named before the missing token.
    auto gone = db::upsert_video(db(), (home_.path() / "gone.mp4").string(), "gone").id;
    // The token is missing here as well, and yet the video is what the message names. The file
    // gone.mp4 was not created.
    EXPECT_EQ(error_of([&] { compare(cue(0, 1, "x", gone), take_.string(), std::nullopt); }),
              "source video not found for reference clip");
    // An empty token has to count as none, or it would be sent as an empty credential.
    for (std::optional<std::string> token :
         {std::optional<std::string>(), std::optional<std::string>("")})
        EXPECT_EQ(error_of([&] { compare(id, take_.string(), token); }),
                  "sign-in required for /v1/comparisons (no access token)");
    // 0.5004 s is 500 ms once the fraction is dropped, the same as the start, so nothing is left
    // to cut out.
    EXPECT_EQ(error_of([&] { compare(cue(0.5, 0.5004, "x"), take_.string()); }), "empty segment");
    EXPECT_EQ(fake_.count(), 0u);
    // Through the command table, the same refusal.
    auto o = call("subtitle_prosody_compare", json{{"subtitleId", id},
                                                   {"audioPath", outside.string()},
                                                   {"referenceText", "hi"},
                                                   {"accessToken", "tok"}});
    EXPECT_FALSE(o.ok);
    // The count also covers the refusals above, so a request sent by one of them would show here
    // too.
    EXPECT_EQ(fake_.count(), 0u);
}

} // namespace
} // namespace lumora::commands::prosody
