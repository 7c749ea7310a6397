/*
 * Pins how analysis replies are read, flattened into timed words and written back as JSON, and how
 * the analysis and comparison requests are built and fail. The first tests call the parsing
 * functions on literal text; the request tests go through ProsodyClient to AnalysisService, whose
 * single handler records the uploaded parts and returns whatever status and body the test has set.
 * Reading is strict about types, nulls and repeated keys but lenient about absent or unknown ones.
 * Exact output strings are compared, so key order and number format are part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cloud/prosody_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

using namespace prosody_api;

using test::error_of;

// Wraps one word in the smallest reply that can hold it. The text is pasted in unescaped, so it
// has to be a complete JSON object.
AnalysisResult one_word(const std::string &word) {
    return parse_analysis_result(R"({"segments":[{"words":[)" + word + "]}]}");
}

TEST(AnalysisRecords, ReadingRules) {
    // Absent segments read as an empty list, whereas an explicit null is rejected further down.
    auto empty = parse_analysis_result("{}");
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_FALSE(empty.normalization);

    // A bare word: no times, not aligned, no phonemes; its null visual is simply absent.
    auto bare = one_word(R"({"text":"hi","visual":null,"extra":[1,{"x":2}]})");
    // Refers into bare, which has to stay alive while w is used. The unknown key "extra" is
    // skipped whatever it holds.
    const PWord &w = bare.segments.at(0).words.at(0);
    EXPECT_EQ(w.text, "hi");
    EXPECT_FALSE(w.start || w.end || w.visual || w.align_score);
    EXPECT_FALSE(w.aligned);
    EXPECT_TRUE(w.phonemes.empty());
    // A word without times cannot be placed on the timeline, so flattening leaves it out.
    EXPECT_TRUE(flatten_segment_words(bare.segments[0], 0).empty());

    // Integers are accepted where reals are read; candidates default their confidence.
    auto full = one_word(R"({"text":"a","start":1,"end":2.5,"aligned":true,"phonemes":[
        {"expected_ipa":"æ","accuracy":80,"candidates":[{"ipa":"e"}],"char_start":0,
         "char_end":1,"worse_than_ref":false,"tip":"open","vs_ref":"lower"}]})");
    const PhonemeScore &p = full.segments[0].words[0].phonemes.at(0);
    EXPECT_EQ(*full.segments[0].words[0].start, 1.0);
    EXPECT_EQ(p.accuracy, 80.0);
    EXPECT_EQ(p.candidates.at(0).ipa, "e");
    EXPECT_EQ(p.candidates[0].confidence, 0.0);
    EXPECT_EQ(p.char_end, 1);
    EXPECT_EQ(p.worse_than_ref, false);

    auto norm = parse_analysis_result(
        R"({"normalization":{"font_size":{"p_low":0.1,"p_high":0.9},"color":{"p_low":2,"p_high":8}}})");
    ASSERT_TRUE(norm.normalization);
    EXPECT_EQ(norm.normalization->color.p_high, 8.0);

    struct Bad {
        std::string body;
        std::string text; // empty: any reading error
    };
    // A field that may be absent still has to have the right type when present: a number in
    // quotes, 1 for a boolean and 1.5 for a character index all fail. A candidate may omit its
    // confidence but not its ipa, and normalization needs both ranges. Repeated keys are refused
    // at the top level and deep inside alike. The 70,000 nested brackets must end in an ordinary
    // error at the limit of 128 levels.
    const Bad bad[] = {
        {R"({"segments":null})", ""},
        {R"({"segments":[{"words":[{"phonemes":null}]}]})", ""},
        {R"({"segments":[{"words":[{"start":"1"}]}]})", ""},
        {R"({"segments":[{"words":[{"aligned":1}]}]})", ""},
        {R"({"segments":[{"text":null}]})", ""},
        {R"({"segments":[{"words":[{"phonemes":[{"char_start":1.5}]}]}]})", ""},
        {R"({"segments":[{"words":[{"phonemes":[{"candidates":[{"confidence":0.5}]}]}]}]})",
         "missing field `ipa`"},
        {R"({"normalization":{"font_size":{"p_low":0,"p_high":1}}})", "missing field `color`"},
        {R"({"normalization":{"font_size":{"p_low":0,"p_low":0.5,"p_high":1},"color":{"p_low":0,"p_high":1}}})",
         "duplicate field `p_low`"},
        {R"({"segments":[],"segments":[]})", "duplicate field `segments`"},
        {"[1,2]", ""},
        {"{not json", ""},
        {R"({"segments":)" + std::string(70'000, '[') + std::string(70'000, ']') + "}",
         "JSON nested deeper than 128 levels"},
    };
    for (const auto &b : bad) {
        auto text = error_of([&] { parse_analysis_result(b.body); });
        EXPECT_NE(text, "<no error>") << b.body;
        // The cases with an empty text only require that some error came out, since its wording is
        // not fixed here.
        if (!b.text.empty())
            EXPECT_EQ(text, b.text) << b.body;
    }
}

TEST(AnalysisRecords, FlatteningAndNormBounds) {
    // The last word has a start but no end and is dropped, which leaves three of the four.
    auto r = parse_analysis_result(R"({"segments":[{"words":[
        {"text":"one","start":0.25,"end":0.5,"align_score":0.1,"visual":{"pitch_norm":0.5}},
        {"text":"two","start":0.5,"end":1.0,"syllables":[{"text":"two"}],"stress_match":true},
        {"text":"three","start":1.0,"end":1.5,"prosody":{"z":1,"a":[2]},"syllables":[],
         "stress_match":{"ok":false},"visual":null},
        {"text":"lost","start":1.5}]}]})");
    auto words = flatten_segment_words(r.segments.at(0), 12.5);
    ASSERT_EQ(words.size(), 3u);
    // With the offset of 12.5, 0.25 becomes 12.75 and 0.5 becomes 13.0. These values are exact in
    // binary, so plain equality works without a tolerance.
    EXPECT_EQ(words[0].start, 12.75);
    EXPECT_EQ(words[0].end, 13.0);
    // The confidence is the alignment score narrowed to float, and 0 when the word has none.
    EXPECT_EQ(words[0].confidence, 0.1f);
    // Once a word has a visual or a prosody value, all four keys are written, with null for the
    // absent ones. Keys come out sorted at each level, which is why the third word's "z" before
    // "a" is turned round below.
    EXPECT_EQ(
        words[0].prosody_json,
        R"({"prosody":null,"stress_match":null,"syllables":null,"visual":{"pitch_norm":0.5}})");
    // Syllables or a stress match alone carry no measures worth storing.
    EXPECT_FALSE(words[1].prosody_json);
    EXPECT_EQ(words[1].confidence, 0.0f);
    EXPECT_EQ(
        words[2].prosody_json,
        R"({"prosody":{"a":[2],"z":1},"stress_match":{"ok":false},"syllables":[],"visual":null})");

    // The first range is font_size and comes out under the energy names; the second is color and
    // comes out under the pitch names. The integers 2 and 8 print as 2.0 and 8.0 because the
    // fields are doubles.
    Normalization n{{0.1, 0.9}, {2, 8}};
    EXPECT_EQ(norm_bounds_json(n),
              R"({"energy_p_high":0.9,"energy_p_low":0.1,"pitch_p_high":8.0,"pitch_p_low":2.0})");
    // JSON has no way to write NaN, so the bound turns into null while its key stays in place.
    n.color.p_low = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(norm_bounds_json(n),
              R"({"energy_p_high":0.9,"energy_p_low":0.1,"pitch_p_high":8.0,"pitch_p_low":null})");
}

TEST(AnalysisRecords, PhonemeScoresWrittenBackWithEveryKey) {
    // A record read from an empty object still writes all eight keys: empty text, zero and an
    // empty list for the plain fields, null for the optional ones.
    PhonemeScore empty;
    from_wire(nlohmann::json::object(), empty);
    EXPECT_EQ(
        to_json(empty).dump(),
        R"({"expected_ipa":"","accuracy":0.0,"candidates":[],"char_start":null,"char_end":null,"worse_than_ref":null,"tip":null,"vs_ref":null})");

    PhonemeScore p;
    // The input lists its keys in exactly the reverse order, the candidate's included, so the
    // output below shows that the record fixes the order and not the text it was read from.
    from_wire(nlohmann::json::parse(
                  R"({"vs_ref":"v","tip":"t","worse_than_ref":true,"char_end":3,"char_start":2,
                      "candidates":[{"confidence":0.25,"ipa":"ə"}],"accuracy":61.5,"expected_ipa":"ʌ"})"),
              p);
    EXPECT_EQ(
        to_json(p).dump(),
        R"({"expected_ipa":"ʌ","accuracy":61.5,"candidates":[{"ipa":"ə","confidence":0.25}],"char_start":2,"char_end":3,"worse_than_ref":true,"tip":"t","vs_ref":"v"})");
    p.accuracy = std::numeric_limits<double>::infinity();
    // Checks the value itself and not the dumped text: nlohmann prints an infinity as null anyway,
    // so a dump would not show whether to_json had already replaced it.
    EXPECT_TRUE(to_json(p)["accuracy"].is_null());
}

// Serves both upload routes with one handler and keeps the parts of the latest request only. The
// handler holds a pointer to this object, and mu covers the reply settings and parts.
struct AnalysisService {
    test::FakeHttpServer fake;
    std::mutex mu;
    int status = 200;
    std::string body = R"({"segments":[{"text":"hi","words":[{"text":"hi","start":0,"end":1}]}]})";
    std::vector<std::string> parts;
    AnalysisService() {
        auto handler = [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(mu);
            parts.clear();
            for (const auto &[name, f] : req.files)
                parts.push_back(name + "|" + f.filename + "|" + f.content_type + "|" + f.content);
            res.status = status;
            res.set_content(body, "application/json");
        };
        fake.post("/v1/analyses", handler);
        fake.post("/v1/comparisons", handler);
    }
};

TEST(AnalysisRequest, FormRepliesAndFailures) {
    AnalysisService svc;
    ProsodyClient client(svc.fake.url() + "/", "tok");
    // Segments and bounds are handed over as ready JSON text and must arrive unchanged, as
    // ordinary fields without a file name or content type.
    auto r = client.analyze("WAV", "small", std::string(R"([{"start":0}])"),
                            std::string(R"({"pitch_p_low":1.0})"));
    EXPECT_EQ(r.segments.at(0).words.at(0).text, "hi");
    auto seen = svc.fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/analyses");
    EXPECT_EQ(seen[0].authorization, "Bearer tok");
    EXPECT_EQ(svc.parts,
              (std::vector<std::string>{"file|audio.wav|audio/wav|WAV", "language|||en",
                                        R"(norm_bounds|||{"pitch_p_low":1.0})",
                                        R"(segments|||[{"start":0}])", "whisper_model|||small"}));
    // Without segments and bounds those fields are left out; the order is the form's.
    std::vector<std::string> order;
    for (const auto &p :
         ProsodyClient::analysis_form("x", "base", std::nullopt, std::nullopt).parts)
        order.push_back(p.name);
    EXPECT_EQ(order, (std::vector<std::string>{"file", "whisper_model", "language"}));

    struct Case {
        int status;
        std::string body;
        std::string text; // a prefix when it ends in ": "
    };
    // Unlike a diarization submit, this call does not pick the detail out of a 422; the trimmed
    // body is quoted whole and cut at 240 characters. The text for a repeated key does not end in
    // ": ", so it is compared in full.
    const Case cases[] = {
        {200, R"({"segments":[{"words":null}]})", "prosody parse: "},
        {200, R"({"segments":[],"segments":[]})", "prosody parse: duplicate field `segments`"},
        {200, "<html>", "prosody parse: "},
        {500, "  boom \n", "prosody API 500 Internal Server Error: boom"},
        {422, R"({"detail":"short"})",
         R"(prosody API 422 Unprocessable Entity: {"detail":"short"})"},
        {502, std::string(300, 'x'),
         "prosody API 502 Bad Gateway: " + std::string(240, 'x') + "\u2026"},
    };
    for (const auto &c : cases) {
        {
            std::lock_guard lock(svc.mu);
            svc.status = c.status;
            svc.body = c.body;
        }
        auto text = error_of([&] { client.analyze("W", "base", std::nullopt, std::nullopt); });
        // The length check has to come first: for a text shorter than two characters the
        // subtraction would wrap round and substr would throw.
        if (c.text.size() >= 2 && c.text.substr(c.text.size() - 2) == ": ")
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        else
            EXPECT_EQ(text, c.text);
    }

    std::string gone;
    {
        test::FakeHttpServer tmp;
        gone = tmp.url();
    }
    auto text = error_of(
        [&] { ProsodyClient(gone, "t").analyze("W", "base", std::nullopt, std::nullopt); });
    EXPECT_EQ(text.rfind("prosody request: ", 0), 0u) << text;
    // The address must stay out of the text, which may be shown to the user.
    EXPECT_EQ(text.find(gone), std::string::npos);
}

TEST(AnalysisRequest, ComparisonForm) {
    AnalysisService svc;
    // Set before the first request goes out, so no handler can be reading body at the same time.
    svc.body = R"({"id":"cmp-1","status":"queued"})";
    ProsodyClient client(svc.fake.url(), "tok");
    EXPECT_EQ(client.compare_submit("REF", "ME", "Hello there", false).id, "cmp-1");
    EXPECT_EQ(svc.fake.requests().at(0).path, "/v1/comparisons");
    std::vector<std::string> form;
    // Absent file names and content types are flattened to empty strings, so text fields show as
    // name|||value.
    for (const auto &p : ProsodyClient::comparison_form("REF", "ME", "Hello there", true).parts)
        form.push_back(p.name + "|" + p.file_name.value_or("") + "|" + p.content_type.value_or("") +
                       "|" + p.value);
    EXPECT_EQ(form, (std::vector<std::string>{"reference_file|reference.wav|audio/wav|REF",
                                              "learner_file|learner.wav|audio/wav|ME",
                                              "text|||Hello there", "whisper_model|||base",
                                              "language|||en", "synced_audio|||true"}));
    // The flag is sent as the word "false" and is not left out when unset.
    EXPECT_EQ(ProsodyClient::comparison_form("", "", "", false).parts.back().value, "false");
    // The received parts are sorted by name, so whisper_model comes last here although
    // synced_audio ends the form.
    EXPECT_EQ(svc.parts.back(), "whisper_model|||base");

    // A reply naming a key twice is unreadable, not silently one of the two.
    svc.body = R"({"id":"a","id":"b"})";
    EXPECT_EQ(error_of([&] { client.compare_submit("R", "L", "t", false); }),
              "comparisons submit parse: duplicate field `id`");
}

TEST(JobStatusReading, NullOnlyWhereTheRecordAllowsIt) {
    using Status = JobStatus<TranscriptResult>;
    // For the optional fields null means the same as absent. An error with only a code yields an
    // empty message, which the caller has to replace; await_cloud_job puts its own "failed" text
    // there.
    auto ok = parse_job_status<TranscriptResult>(nlohmann::json::parse(
        R"({"status":"failed","queue_position":null,"result":null,"error":{"code":"E1"}})"));
    EXPECT_FALSE(ok.queue_position || ok.result);
    ASSERT_TRUE(ok.error);
    EXPECT_EQ(ok.error->code, "E1");
    EXPECT_EQ(ok.error->into_message(), "");
    // The status, the segment list and a segment's text may not be null, a queue position may not
    // be negative, and an error has to be text or an object. The result is checked too, so a bad
    // segment makes the whole status unreadable.
    const char *bad[] = {
        R"({"status":null})",
        R"({"queue_position":-1})",
        R"({"error":5})",
        R"({"status":"done","result":{"segments":null}})",
        R"({"status":"done","result":{"segments":[{"text":null}]}})",
    };
    for (const char *b : bad)
        EXPECT_THROW((void)Status(parse_job_status<TranscriptResult>(nlohmann::json::parse(b))),
                     ParseError)
            << b;
}

} // namespace
} // namespace lumora
