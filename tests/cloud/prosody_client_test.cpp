/*
 * Checks the job client's submits, polls and reply reading, and the waiting loop built on them,
 * against a local HTTP server whose answers the tests choose. A submit gives back an id or throws,
 * while a poll hands back its failure marked transient or final. await_cloud_job acts on that
 * mark: it retries the first kind, up to 15 times in a row, and throws on the second. The loop
 * tests pair ScriptedService, which plays replies in order, with FakeClock, so waits of many
 * minutes take no real time. A script needs at least one entry before the first poll.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "cloud/prosody_client.hpp"
#include "speech/generation/cloud_jobs.hpp"
#include "support/fake_http_server.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

using namespace prosody_api;
using commands::generation::await_cloud_job;
using commands::generation::WaitClock;

using test::error_of;

TEST(JobClient, SubmitSendsTheFormAndMapsRefusals) {
    test::FakeHttpServer fake;
    // Guards the reply settings and the captured request, which the handler and the test both
    // touch. The test reads parts and content_type without the lock only after diarize_submit has
    // returned, when the handler has already filled them in.
    std::mutex mu;
    int status = 200;
    std::string body = R"({"id":"job-1","status":"queued","queue_position":3})";
    std::string content_type;
    std::vector<std::string> parts;
    fake.post("/v1/diarizations", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(mu);
        content_type = req.get_header_value("Content-Type");
        parts.clear();
        for (const auto &[name, f] : req.files)
            parts.push_back(name + "|" + f.filename + "|" + f.content_type + "|" + f.content);
        res.status = status;
        res.set_content(body, "application/json");
    });
    // The client drops both trailing slashes; one left over would end up in front of
    // /v1/diarizations and miss the route registered above.
    ProsodyClient client(fake.url() + "//", "tok");
    EXPECT_EQ(client.base_url(), fake.url());
    EXPECT_EQ(client.diarize_submit("M4A", "small", 3).id, "job-1");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer tok");
    // What the service's own multipart reader sees (it sorts by name); the order is the form's.
    EXPECT_EQ(parts, (std::vector<std::string>{"file|audio.m4a|audio/mp4|M4A", "language|||en",
                                               "num_speakers|||3", "whisper_model|||small"}));
    std::vector<std::string> order;
    // parts is a data member, so binding the loop to it keeps a form returned by value alive until
    // the loop ends.
    for (const auto &p : ProsodyClient::diarization_form("x", "small", 3).parts)
        order.push_back(p.name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"file", "whisper_model", "language", "num_speakers"}));
    EXPECT_EQ(content_type.rfind("multipart/form-data; boundary=", 0), 0u);
    // Without a speaker count the field is left out.
    auto form = ProsodyClient::diarization_form("x", "base", std::nullopt);
    ASSERT_EQ(form.parts.size(), 3u);
    EXPECT_EQ(form.parts.back().name, "language");

    const std::string long_detail(300, 'd');
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // 404, 413, 429 and 503 map to fixed texts. For 422 the reason is picked from the body:
    // error.message wins over detail, a body that is not JSON is used trimmed, and a blank one
    // leaves nothing after the colon. The 300-character detail is cut to 240 characters plus an
    // ellipsis. Other failures quote the trimmed body as it stands, so the 400 case shows the
    // whole JSON object. A 200 without an id is a parse error.
    const Case cases[] = {
        {404, "",
         "Cloud diarization service is unavailable (starting up or not yet deployed) — "
         "try again in a minute"},
        {413, "", "Audio file is too large for cloud diarization"},
        {422, R"({"detail":"too short"})", "Cloud diarization rejected the audio: too short"},
        {422, R"({"error":{"message":"bad wav"},"detail":"x"})",
         "Cloud diarization rejected the audio: bad wav"},
        {422, "  not json \n", "Cloud diarization rejected the audio: not json"},
        {422, R"({"detail":")" + long_detail + R"("})",
         "Cloud diarization rejected the audio: " + std::string(240, 'd') + "\u2026"},
        {422, "   ", "Cloud diarization rejected the audio: "},
        {429, "", "Cloud diarization is busy — try again in a minute"},
        {503, "", "Cloud diarization is not configured on the server"},
        {400, R"({"detail":"x"})", R"(diarizations API 400 Bad Request: {"detail":"x"})"},
        {500, " oops ", "diarizations API 500 Internal Server Error: oops"},
        {200, R"({"status":"queued"})", "diarizations submit parse: "},
    };
    for (const auto &c : cases) {
        {
            // The lock must end with this block: the handler takes the same mutex, and a submit
            // made while holding it would wait for a reply that cannot be written.
            std::lock_guard lock(mu);
            status = c.status;
            body = c.body;
        }
        auto text = error_of([&] { client.diarize_submit("M4A", "base", std::nullopt); });
        // The parse error continues with details not pinned here, so only its beginning is
        // compared; rfind from position 0 can match nowhere but at the start.
        if (c.status == 200)
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        else
            EXPECT_EQ(text, c.text) << c.status << " " << c.body;
    }
}

TEST(JobClient, TransportFailuresAndPlainHttpPeers) {
    std::string url;
    {
        // Leaving the block destroys the server, so the URL stays well formed but nothing listens
        // there any more.
        test::FakeHttpServer gone;
        url = gone.url();
    }
    ProsodyClient client(url, "tok");
    auto text = error_of([&] { client.transcribe_submit("W", "base"); });
    EXPECT_EQ(text.rfind("transcriptions request: ", 0), 0u) << text;
    EXPECT_EQ(text.find(url), std::string::npos);
    // Unlike the submit above, a poll does not throw on a lost connection; it returns the failure
    // so that the waiting loop can decide whether to go on.
    auto poll = client.poll_job_raw(JobKind::Transcriptions, "j");
    ASSERT_TRUE(poll.failure);
    EXPECT_TRUE(poll.failure->transient);
    EXPECT_EQ(poll.failure->text.rfind("transcriptions poll request: ", 0), 0u);

    // The sign-in token never travels in clear to another machine.
    ProsodyClient remote("http://example.invalid", "tok");
    // Names under .invalid never resolve, so the words "plain HTTP" have to come from the client's
    // own check and not from a failed connection.
    EXPECT_NE(error_of([&] { remote.transcribe_submit("W", "base"); }).find("plain HTTP"),
              std::string::npos);
}

TEST(JobClient, PollFailureClasses) {
    struct Case {
        // Without a status there was no HTTP reply; body then holds the finished transport error,
        // which passes through unchanged.
        std::optional<std::uint16_t> status;
        std::string body;
        bool transient;
        std::string text;
    };
    // A 404 splits on its body: blank after trimming means the proxy could not reach the service
    // and is worth a retry, while any text means the job is gone. 408, 429 and 500 to 599 are
    // transient; 600 pins the upper end of that range.
    const Case cases[] = {
        {std::nullopt, "comparisons poll request: refused", true,
         "comparisons poll request: refused"},
        {404, " \n", true, "comparisons poll: empty 404 from the proxy (pod unreachable)"},
        {404, "gone", false, "Prosody comparison job expired or was lost — please try again"},
        {408, "", true, "comparisons poll API 408: "},
        {429, R"({"detail":"slow down"})", true, "comparisons poll API 429: slow down"},
        {500, "x", true, "comparisons poll API 500: x"},
        {599, "x", true, "comparisons poll API 599: x"},
        {400, R"({"error":{"message":"bad id"}})", false, "comparisons poll API 400: bad id"},
        {600, "", false, "comparisons poll API 600: "},
    };
    for (const auto &c : cases) {
        auto f = classify_poll_failure(JobKind::Comparisons, c.status, c.body);
        EXPECT_EQ(f.transient, c.transient) << c.text;
        EXPECT_EQ(f.text, c.text);
    }
}

// A status service that answers from a script; the last entry repeats.
struct ScriptedService {
    test::FakeHttpServer fake;
    std::mutex mu;
    // Must not be empty when a request arrives, because the handler calls front() without
    // checking. Only the path for job j1 is routed, so the waits have to ask for that id.
    std::deque<std::pair<int, std::string>> script;
    ScriptedService() {
        fake.get("/v1/transcriptions/j1", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mu);
            // This copies the entry, so body stays valid after pop_front removes the original.
            auto [st, body] = script.front();
            if (script.size() > 1)
                script.pop_front();
            res.status = st;
            res.set_content(body, "application/json");
        });
    }
    void add(int status, std::string body, int times = 1) {
        std::lock_guard lock(mu);
        for (int i = 0; i < times; ++i)
            script.emplace_back(status, body);
    }
};

// Stands in for real time: a sleep is recorded and moves t forward by the same amount. The
// returned functions hold a pointer to this object, so it must outlive the wait that uses them.
struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> on_sleep;
    WaitClock clock() {
        return {[this] { return t; },
                [this](std::chrono::milliseconds d) {
                    sleeps.push_back(d);
                    t += d;
                    // Runs after t has moved, so a hook can add more time on top of the sleep or
                    // raise a cancel flag between two polls.
                    if (on_sleep)
                        on_sleep();
                }};
    }
};

// Returns the texts shown to the user in order, and checks on the way that nothing but progress
// lines was emitted.
std::vector<std::string> lines(test::RecordingSink &sink) {
    std::vector<std::string> out;
    for (const auto &[name, payload] : sink.events()) {
        EXPECT_EQ(name, "whisper-line");
        out.push_back(payload.at("text").get<std::string>());
    }
    return out;
}

const std::string kDone =
    R"({"status":"done","result":{"segments":[{"start":1.25,"end":2.5,"text":" hi "}]}})";

TEST(CloudJobWait, ImmediateFirstPollQueueLinesAndDeduplication) {
    ScriptedService svc;
    svc.add(200, kDone);
    ProsodyClient client(svc.fake.url(), "t");
    test::RecordingSink sink;
    FakeClock fc;
    auto r = await_cloud_job<TranscriptResult>(sink, client, JobKind::Transcriptions, "j1",
                                               "Cloud transcription", "[Cloud] working", nullptr,
                                               fc.clock());
    // The first poll goes out before any sleep, so a job that is already done returns at once.
    EXPECT_TRUE(fc.sleeps.empty());
    // The offset of 30 s is added to both times, 1.25 becoming 31.25 and 2.5 becoming 32.5, and
    // the text loses its outer blanks.
    auto cues = flatten_transcript_segments(r, 30.0);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].text, "hi");
    EXPECT_DOUBLE_EQ(cues[0].start, 31.25);
    EXPECT_DOUBLE_EQ(cues[0].end, 32.5);

    ScriptedService svc2;
    // Eight replies give five lines. Positions count from 0 and are shown from 1, so 0 reads as 1
    // and 4 as 5. A position decides the line even when the status is running. A line equal to the
    // one before is dropped, but after the 500 the working line differs from the last one shown
    // and appears again.
    svc2.add(200, R"({"status":"queued","queue_position":0})", 2);
    svc2.add(200, R"({"status":"running","queue_position":4})");
    svc2.add(200, R"({"status":"running"})", 2);
    svc2.add(500, "boom");
    svc2.add(200, R"({"status":"running","queue_position":null})");
    svc2.add(200, kDone);
    ProsodyClient client2(svc2.fake.url(), "t");
    test::RecordingSink sink2;
    FakeClock fc2;
    await_cloud_job<TranscriptResult>(sink2, client2, JobKind::Transcriptions, "j1",
                                      "Cloud transcription", "[Cloud] working", nullptr,
                                      fc2.clock());
    EXPECT_EQ(lines(sink2),
              (std::vector<std::string>{
                  "[Cloud] queued (position 1)", "[Cloud] queued (position 5)", "[Cloud] working",
                  "[Cloud] lost contact, retrying (1/15)", "[Cloud] working"}));
    // Eight polls have seven gaps, and the failed poll neither shortens nor lengthens its gap.
    EXPECT_EQ(fc2.sleeps.size(), 7u);
    for (auto d : fc2.sleeps)
        EXPECT_EQ(d, std::chrono::seconds(2));
}

TEST(CloudJobWait, TransientCountResetsAndTheSixteenthEndsTheWait) {
    ScriptedService svc;
    // Fifteen failures use up the allowance, the running reply resets it, fifteen more use it up
    // again, and the 502 is the sixteenth in a row. That makes 15 + 1 + 15 + 1 = 32 polls but 31
    // lines, since the last failure is thrown instead of announced.
    svc.add(503, "", 15);
    svc.add(200, R"({"status":"running"})");
    svc.add(404, " ", 15);
    svc.add(502, R"({"detail":"bad gateway"})");
    ProsodyClient client(svc.fake.url(), "t");
    test::RecordingSink sink;
    FakeClock fc;
    auto text = error_of([&] {
        await_cloud_job<TranscriptResult>(sink, client, JobKind::Transcriptions, "j1",
                                          "Cloud transcription", "w", nullptr, fc.clock());
    });
    EXPECT_EQ(text, "Cloud transcription lost contact with the server (transcriptions poll API "
                    "502: bad gateway) — the job may still be running; try again in a moment");
    EXPECT_EQ(svc.fake.count(), 32u);
    auto l = lines(sink);
    ASSERT_EQ(l.size(), 31u);
    EXPECT_EQ(l[14], "[Cloud] lost contact, retrying (15/15)");
    EXPECT_EQ(l[15], "w");
    EXPECT_EQ(l[16], "[Cloud] lost contact, retrying (1/15)");
}

TEST(CloudJobWait, EndingsOfTheWait) {
    struct Case {
        std::string body;
        int status;
        std::string text;
    };
    // The service's own message is used when there is one, as a plain string or as error.message;
    // a code alone falls back to the label plus "failed". A success without a result and an
    // unknown or missing status both end the wait instead of being polled again.
    const Case cases[] = {
        {R"({"status":"failed","error":{"code":"E1"}})", 200, "Cloud transcription failed"},
        {R"({"status":"error","error":"model crashed"})", 200, "model crashed"},
        {R"({"status":"failed","error":{"message":"no speech"}})", 200, "no speech"},
        {R"({"status":"succeeded"})", 200,
         "transcriptions job reported success but returned no result"},
        {R"({"status":"cancelled"})", 200, "transcriptions job reported unknown status: cancelled"},
        {R"({})", 200, "transcriptions job reported unknown status: "},
        {"expired", 404, "Cloud transcription job expired or was lost — please try again"},
        {"bad", 400, "transcriptions poll API 400: bad"},
        {R"({"status":"failed","error":42})", 200, "<transient>"},
    };
    for (const auto &c : cases) {
        ScriptedService svc;
        svc.add(c.status, c.body);
        // Without a second entry the unreadable reply would repeat until the retries ran out.
        if (c.text == "<transient>")
            svc.add(200, kDone);
        ProsodyClient client(svc.fake.url(), "t");
        test::RecordingSink sink;
        FakeClock fc;
        auto text = error_of([&] {
            await_cloud_job<TranscriptResult>(sink, client, JobKind::Transcriptions, "j1",
                                              "Cloud transcription", "w", nullptr, fc.clock());
        });
        if (c.text == "<transient>") {
            // An unreadable status is retried like a lost connection.
            EXPECT_EQ(text, "<no error>");
            EXPECT_EQ(lines(sink),
                      std::vector<std::string>{"[Cloud] lost contact, retrying (1/15)"});
        } else {
            EXPECT_EQ(text, c.text) << c.body;
        }
    }
}

TEST(CloudJobWait, CancelAndDeadline) {
    ScriptedService svc;
    svc.add(200, R"({"status":"running"})");
    ProsodyClient client(svc.fake.url(), "t");
    test::RecordingSink sink;

    auto flag = std::make_shared<std::atomic<bool>>(true);
    FakeClock before;
    EXPECT_EQ(error_of([&] {
                  await_cloud_job<TranscriptResult>(sink, client, JobKind::Transcriptions, "j1",
                                                    "Cloud transcription", "w", flag,
                                                    before.clock());
              }),
              "GENERATION_CANCELLED");
    // A flag raised beforehand stops the wait before it contacts the service at all.
    EXPECT_EQ(svc.fake.count(), 0u);

    flag->store(false);
    FakeClock during;
    // The flag goes up during the first sleep and is noticed before a second poll, so the count
    // stays at 1.
    during.on_sleep = [&] { flag->store(true); };
    EXPECT_EQ(error_of([&] {
                  await_cloud_job<TranscriptResult>(sink, client, JobKind::Transcriptions, "j1",
                                                    "Cloud transcription", "w", flag,
                                                    during.clock());
              }),
              "GENERATION_CANCELLED");
    EXPECT_EQ(svc.fake.count(), 1u);

    FakeClock slow;
    slow.on_sleep = [&] { slow.t += std::chrono::seconds(598); }; // 600 s per iteration
    EXPECT_EQ(error_of([&] {
                  // No flag is passed here, because the shared one is still raised from the wait
                  // above. The final count of 4 includes that wait's single poll.
                  await_cloud_job<TranscriptResult>(sink, client, JobKind::Transcriptions, "j1",
                                                    "Cloud transcription", "w", nullptr,
                                                    slow.clock());
              }),
              "Cloud transcription timed out — the job is still running on the server");
    EXPECT_EQ(svc.fake.count(), 4u); // polls at 0, 600 and 1200 s; 1800 s is the deadline
}

TEST(JobResults, ReadingAndFlattening) {
    DiarizedTranscriptResult d;
    // Only the first and last segments have both times, so two cues remain. Blank text does not
    // remove a segment, and the cue carries no speaker although the segment read from the wire
    // keeps "A".
    from_wire(nlohmann::json::parse(R"({"segments":[
        {"start":2.0,"end":3.0,"text":"  ","speaker":"A"},
        {"start":0.0,"end":null,"text":"x"},
        {"text":"y"},
        {"start":0.5,"end":1.0,"text":"b","speaker":null}],"speakers":["A"]})"),
              d);
    auto cues = flatten_diarized_segments(d);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "");
    EXPECT_FALSE(cues[0].speaker);
    EXPECT_DOUBLE_EQ(cues[1].start, 0.5); // service order kept
    EXPECT_EQ(d.segments[0].speaker, "A");
    for (const char *bad : {R"({"segments":[{"start":"1"}]})", R"({"segments":{}})",
                            R"({"segments":[],"speakers":[1]})"}) {
        DiarizedTranscriptResult r;
        EXPECT_THROW(from_wire(nlohmann::json::parse(bad), r), ParseError) << bad;
    }
    // The limit counts characters, not bytes: 240 letters plus one accented letter is 241 and gets
    // cut, while the next string is 241 bytes but exactly 240 characters and stays whole.
    EXPECT_EQ(capped(std::string(240, 'a') + "\u00e9"), std::string(240, 'a') + "\u2026");
    EXPECT_EQ(capped("\u00e9" + std::string(239, 'a')), "\u00e9" + std::string(239, 'a'));
}

} // namespace
} // namespace lumora
