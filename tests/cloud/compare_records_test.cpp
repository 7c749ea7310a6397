/*
 * Checks how a comparison outcome is read from a reply and written out again, and where a reply
 * may repeat a key. Text passes through parse_reply and from_wire into a CompareOutcome, and
 * to_json turns its report back into JSON. The polling test sends replies through ProsodyClient
 * from a local fake server and then parses the raw status into a typed one. Repeated keys are
 * normally refused; the exception is the names directly inside the dimensions object of a
 * comparison job.
 */
#include "cloud/compare_records.hpp"

#include <gtest/gtest.h>

#include "base/json_strict.hpp"
#include "cloud/prosody_client.hpp"
#include "support/fake_http_server.hpp"

namespace lumora::prosody_api {
namespace {

CompareOutcome outcome_of(const std::string &text) {
    CompareOutcome o;
    from_wire(parse_reply(text), o);
    return o;
}

// Comparing the dumped text checks key order and filled-in defaults as well as values. It also
// shows number types: a score received as 80 is written as 80.0.
std::string report_text(const std::string &outcome) {
    return to_json(outcome_of(outcome).comparison).dump();
}

TEST(CompareRecords, ReadWithDefaultsAndWrittenInTheOutputForm) {
    // Only the report: both analyses empty.
    auto bare = outcome_of(R"({"comparison":{"status":"ok"}})");
    EXPECT_TRUE(bare.reference.segments.empty());
    EXPECT_TRUE(bare.learner.segments.empty());
    // A missing reason or overall is written as null, but a missing completeness_factor is left
    // out altogether.
    EXPECT_EQ(to_json(bare.comparison).dump(),
              R"({"status":"ok","reason":null,"overall":null,"dimensions":{},"findings":[]})");

    // A null score stays null, while the absent counts become 0 and no detail key is added.
    EXPECT_EQ(report_text(R"({"comparison":{"status":"ok","reason":null,"overall":71.5,)"
                          R"("completeness_factor":0.9,"dimensions":{"melody":{"score":null}}}})"),
              R"({"status":"ok","reason":null,"overall":71.5,"completeness_factor":0.9,)"
              R"("dimensions":{"melody":{"score":null,"n_compared":0,"n_issues":0}},)"
              R"("findings":[]})");

    // Detail and the finding's free values go back as received.
    EXPECT_EQ(
        report_text(
            R"({"comparison":{"status":"ok","dimensions":{"rhythm":{"score":80,"n_compared":4,)"
            R"("n_issues":1,"detail":{"a":[1,2]}}},"findings":[{"word_index_ref":2,)"
            R"("word_text":"cat","ref_value":{"hz":[180,210],"peak":true},"learner_value":3.5,)"
            R"("tip":null}]}})"),
        R"({"status":"ok","reason":null,"overall":null,"dimensions":{"rhythm":{"score":80.0,)"
        R"("n_compared":4,"n_issues":1,"detail":{"a":[1,2]}}},"findings":[{"word_index_ref":2,)"
        R"("word_text":"cat","dimension":"","severity":"","ref_value":{"hz":[180,210],)"
        R"("peak":true},"learner_value":3.5,"message_key":"","tip":null}]})");

    // Wrong types and missing required keys make the outcome unreadable.
    for (const char *bad : {R"({"reference":{}})", R"({"comparison":{}})",
                            R"({"comparison":{"status":"ok","dimensions":{"x":{"n_issues":"2"}}}})",
                            R"({"comparison":{"status":"ok","dimensions":[]}})",
                            R"({"comparison":{"status":"ok","findings":[{"word_text":null}]}})"})
        EXPECT_THROW(outcome_of(bad), ParseError) << bad;
}

TEST(CompareRecords, RepeatedDimensionNamesOnlyThroughAComparisonStatusReply) {
    test::FakeHttpServer fake;
    // Both handlers hold this string by reference, so each poll returns whatever was assigned
    // last. It must be set before the poll it is meant for.
    std::string body;
    fake.get("/v1/comparisons/j1", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(body, "application/json");
    });
    fake.get("/v1/transcriptions/j1", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(body, "application/json");
    });
    ProsodyClient client(fake.url(), "t");

    // "stress" comes twice, first with score 10 and then with score 90 and 2 issues. The later
    // entry replaces the earlier one, so two dimensions remain and not three.
    body = R"({"status":"done","result":{"comparison":{"status":"ok","dimensions":{)"
           R"("stress":{"score":10},"melody":{"score":50},"stress":{"score":90,"n_issues":2}}}}})";
    auto raw = client.poll_job_raw(JobKind::Comparisons, "j1");
    // This has to stop the test on failure, because the status is dereferenced on the next line.
    ASSERT_TRUE(raw.status) << raw.failure->text;
    auto status = parse_job_status<CompareOutcome>(*raw.status);
    // A reference into status, so status must stay alive as long as dims is used.
    const auto &dims = status.result->comparison.dimensions;
    ASSERT_EQ(dims.size(), 2u);
    EXPECT_EQ(dims.at("stress").score, 90.0);
    EXPECT_EQ(dims.at("stress").n_issues, 2);

    // Any other repeated key still makes the reply unreadable: a transient poll failure.
    for (const char *repeated :
         {R"({"status":"done","status":"failed","result":{"comparison":{"status":"ok"}}})",
          R"({"status":"done","result":{"comparison":{"status":"ok","status":"x"}}})",
          R"({"status":"done","result":{"comparison":{"status":"ok","dimensions":{"a":)"
          R"({"score":1,"score":2}}}}})"}) {
        // The three replies repeat a key at the top level, inside the comparison, and inside a
        // single dimension. The last is just one level below the place where repeats are accepted.
        body = repeated;
        auto r = client.poll_job_raw(JobKind::Comparisons, "j1");
        ASSERT_TRUE(r.failure) << repeated;
        EXPECT_TRUE(r.failure->transient);
        // The message names both the kind of job polled and the cause, so a log line is enough to
        // tell this from a network failure.
        EXPECT_NE(r.failure->text.find("comparisons poll parse"), std::string::npos);
        EXPECT_NE(r.failure->text.find("duplicate field"), std::string::npos);
    }
    // The same path in another kind's reply is not excused.
    body = R"({"status":"done","result":{"comparison":{"dimensions":{"a":1,"a":2}}}})";
    EXPECT_TRUE(client.poll_job_raw(JobKind::Transcriptions, "j1").failure);
}

TEST(CompareRecords, RepeatsAllowedOnlyInTheNamedObject) {
    // The path lists the keys that lead from the root to the one object whose own keys may repeat.
    const std::vector<std::string_view> path{"a", "b"};
    auto v = json_strict::parse_with_repeats_at(R"({"a":{"b":{"k":1,"k":{"z":2}}}})", path);
    // The last value wins even when its type differs: the first "k" is 1, the second is the object
    // holding "z".
    EXPECT_EQ(v["a"]["b"]["k"]["z"], 2);
    // The cases miss the path in four ways: the named object is itself repeated in its parent, an
    // array stands in between, the root key differs, and the repeat lies one level too deep.
    for (const char *bad : {R"({"a":{"b":{},"b":{}}})", R"({"a":[{"b":{"k":1,"k":2}}]})",
                            R"({"x":{"b":{"k":1,"k":2}}})", R"({"a":{"b":{"k":{"q":1,"q":2}}}})"})
        EXPECT_THROW(json_strict::parse_with_repeats_at(bad, path), json_strict::DuplicateKey)
            << bad;
}

} // namespace
} // namespace lumora::prosody_api
