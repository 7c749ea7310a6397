// The pronunciation assessment commands against loopback stand-ins of the speech service and the
// token proxy, and the commands over stored attempts.
#include "commands/pronunciation/pronunciation.hpp"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "cards/sentence_srs/build.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "cloud/azure_token_client.hpp"
#include "library/videos.hpp"
#include "progress/practice.hpp"
#include "pronunciation/recording_paths.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/media_fixtures.hpp"

namespace lumora::commands::prosody {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using test::ScopedEnv;

// The braced list builds the string from four chars, lowest byte first, so zero bytes stay in it.
// 16000 is 0x3E80 and becomes 80 3e 00 00.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// A 16 kHz mono 16-bit WAV of `total` bytes in all (a 44-byte header and silence).
std::string silence_wav(std::uint32_t total) {
    // `total` must be at least 44, since the subtraction is unsigned and would wrap. 32,044 leaves
    // 32,000 data bytes, which is one second at 32,000 bytes a second.
    const std::uint32_t data = total - 44;
    // The RIFF size leaves out its own id and size field, hence 36 + data rather than 44 + data.
    // The literals holding zero bytes carry an explicit length of 4, because a plain C string
    // would end at the first zero.
    return "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) +
           le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" + le32(data) +
           std::string(data, '\0');
}

// The speech service and the token proxy on one loopback server.
struct CloudStandIn {
    // A copy of what a request carried, since the request object itself is only lent to the
    // handler while it runs.
    struct Seen {
        std::string target;
        httplib::Headers headers;
        std::string body;
        // A missing header reads as "<absent>", so a test can tell it from one that was sent
        // empty.
        std::string header(const std::string &name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string("<absent>") : it->second;
        }
    };
    // Declared before `base`, whose initialiser asks it for its URL; members are initialised in
    // the order of declaration.
    test::FakeHttpServer server;
    ScopedEnv base{std::string(azure_speech::kBaseOverrideEnv), server.url()};
    // Held by both handlers while they touch the fields below. The tests read those fields without
    // it, once the command has returned and its request is over.
    std::mutex mu;
    std::vector<Seen> assessments;
    int token_requests = 0;
    // Read when a request arrives, so a test can change the status and reply between two calls
    // without installing the handler again.
    int status = 200;
    std::string reply = R"({"RecognitionStatus":"Success","DisplayText":"Hi.",)"
                        R"("NBest":[{"AccuracyScore":91.5,"FluencyScore":80,)"
                        R"("CompletenessScore":100,"PronScore":88,"ProsodyScore":70}]})";
    // The same pair for the token proxy. The region in this reply is subject to the command's
    // region check, just like the one from the environment.
    int token_status = 200;
    std::string token_reply = R"({"token":"svc-token","region":"westeurope"})";

    CloudStandIn() {
        // The request is recorded before the answer is chosen, so a request that is answered with
        // an error counts in `assessments` too.
        server.post(std::string(azure_speech::kPath),
                    [this](const httplib::Request &req, httplib::Response &res) {
                        std::lock_guard lock(mu);
                        assessments.push_back({req.target, req.headers, req.body});
                        res.status = status;
                        res.set_content(reply, "application/json");
                    });
        server.post("/v1/token", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mu);
            // Counts the requests that reach the proxy, whatever it answers. A call served from
            // the token cache leaves the number as it was.
            ++token_requests;
            res.status = token_status;
            res.set_content(token_reply, "application/json");
        });
    }
};

class PronunciationCommands : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The token cache belongs to the process and not to the fixture. Without this a token
        // fetched by an earlier test could answer for the proxy here.
        azure_token_client::clear();
        fs::create_directories(recording_paths::recordings_root());
        // The video has to exist first, as its id is bound into each cue row below. Cue 7 is the
        // one assess() uses; 3, 4 and 5 serve the stored attempt commands.
        video_ = db::upsert_video(db(), "/media/a.mp4", "a").id;
        // The cues the attempts are of.
        for (const std::int64_t cue : {3, 4, 5, 7})
            db().locked_conn()->execute("INSERT INTO subtitles (id, video_id, start_time, "
                                        "end_time, text) VALUES (?1, ?2, 0, 1, 'Hi')",
                                        cue, video_);
        // Both vectors grow together under the lock, so entry i of one belongs to entry i of the
        // other.
        deps_.meter = [this](usage_reporter::UsageEvent e, std::optional<std::string> token) {
            std::lock_guard lock(mu_);
            metered_.push_back(e);
            meter_tokens_.push_back(token);
        };
    }
    void TearDown() override {
        azure_token_client::clear();
        CommandTest::TearDown();
    }
    // The extension in `name` matters: it decides whether the command sends the bytes as they are
    // or converts them first.
    fs::path take(const std::string &name, const std::string &bytes) {
        auto p = recording_paths::recordings_root() / name;
        test::write_file(p, bytes);
        return p;
    }
    // Always cue 7 with the text "Hi there". Without a token argument the call is made as if
    // nobody had signed in.
    PronunciationAttemptOut assess(const fs::path &path, std::optional<std::string> token = {},
                                   const std::string &language = "en-US") {
        return run_pronunciation_assess(path.string(), 7, video_, "Hi there", language, token,
                                        *state_, deps_);
    }
    // Key mode: no proxy (a base that cleans to nothing), the learner's key and region.
    void key_mode(std::optional<std::string> key = "the-key",
                  std::optional<std::string> region = "westeurope") {
        // A test may change modes several times, so the overrides of the previous mode go before
        // the new ones are made.
        env_.clear();
        env_.push_back(std::make_unique<ScopedEnv>("NORVANE_PROXY_URL", "/"));
        env_.push_back(std::make_unique<ScopedEnv>("AZURE_SPEECH_KEY", key));
        env_.push_back(std::make_unique<ScopedEnv>("AZURE_SPEECH_REGION", region));
    }
    // The key and region are set here as well, with values that differ from the proxy's, so a
    // command that used them by mistake would show it in the request.
    void proxy_mode() {
        env_.clear();
        env_.push_back(std::make_unique<ScopedEnv>("NORVANE_PROXY_URL", cloud_.server.url()));
        env_.push_back(std::make_unique<ScopedEnv>("AZURE_SPEECH_KEY", "ignored-key"));
        env_.push_back(std::make_unique<ScopedEnv>("AZURE_SPEECH_REGION", "eastus"));
    }
    // Counts at most 100 rows, well above what a single test here stores for one cue.
    std::size_t stored(std::int64_t subtitle = 7) {
        return db::list_pronunciation_attempts(db(), subtitle, 100).size();
    }

    CloudStandIn cloud_;
    // Held by pointer, so that the vector can grow without moving an override that is in force.
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::int64_t video_ = 0;
    AssessDeps deps_;
    std::mutex mu_;
    std::vector<usage_reporter::UsageEvent> metered_;
    std::vector<std::optional<std::string>> meter_tokens_;
};

TEST_F(PronunciationCommands, KeyModeSendsTheWavAsItIsAndStoresTheAttempt) {
    // Key mode needs no sign-in token, which is why the call below passes none.
    key_mode();
    const auto wav = silence_wav(32'044);
    // The upper-case extension must still count as WAV. A conversion would rewrite the header, and
    // the comparison of the whole body below would fail.
    const auto path = take("pron_1.WAV", wav);
    // Given by a roundabout path: kept by its place in the data folder, read where it resolves.
    const std::string given = (path.parent_path() / ".." / "recordings" / path.filename()).string();
    auto out = run_pronunciation_assess(given, 7, video_, "Hi there", "en-US", std::nullopt,
                                        *state_, deps_);

    // ASSERT and not EXPECT, because the next line indexes the vector.
    ASSERT_EQ(cloud_.assessments.size(), 1u);
    const auto &seen = cloud_.assessments[0];
    EXPECT_EQ(seen.body, wav);
    EXPECT_EQ(seen.target, std::string(azure_speech::kPath) + "?language=en-US&format=detailed");
    EXPECT_EQ(seen.header("Ocp-Apim-Subscription-Key"), "the-key");
    EXPECT_EQ(seen.header("Authorization"), "<absent>");
    EXPECT_EQ(seen.header("Content-Type"), "audio/wav; codecs=audio/pcm; samplerate=16000");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    // The settings travel as base64 in a header. They are compared as text after decoding, so the
    // order of the keys is checked along with the values.
    const auto settings = base64::decode(seen.header("Pronunciation-Assessment"));
    EXPECT_EQ(std::string(settings.begin(), settings.end()),
              R"({"ReferenceText":"Hi there","GradingSystem":"HundredMark",)"
              R"("Granularity":"Phoneme","Dimension":"Comprehensive","EnableMiscue":true,)"
              R"("PhonemeAlphabet":"IPA"})");
    EXPECT_EQ(cloud_.token_requests, 0);

    // An ordered_json keeps the fields in the order they were written, which the text comparison
    // relies on. The scores are floats, so the service's 80 comes back as 80.0, while `raw` keeps
    // the 80.
    nlohmann::ordered_json reply = out;
    EXPECT_EQ(reply.dump(), R"({"id":)" + std::to_string(out.id) +
                                R"(,"accuracy_score":91.5,"fluency_score":80.0,)"
                                R"("completeness_score":100.0,"pron_score":88.0,)"
                                R"("display_text":"Hi.","status":"Success","raw":)" +
                                json::parse(cloud_.reply).dump() + "}");
    auto rows = db::list_pronunciation_attempts(db(), 7, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, out.id);
    // The stored path has its ".." removed by text alone, with no look at the file system.
    EXPECT_EQ(rows[0].audio_path, std::filesystem::path(given).lexically_normal().string());
    EXPECT_EQ(rows[0].language, "en-US");
    EXPECT_EQ(rows[0].reference_text, "Hi there");
    EXPECT_EQ(rows[0].pron_score, 88.0f);
    // Both sides are parsed, so only the content has to agree and not the spacing or the order of
    // keys.
    EXPECT_EQ(json::parse(rows[0].raw_json), json::parse(cloud_.reply));

    ASSERT_EQ(metered_.size(), 1u);
    // 32,000 data bytes at 32,000 a second give 1.0 unit, counted as one call.
    EXPECT_EQ(metered_[0],
              (usage_reporter::UsageEvent{usage_reporter::Service::Azure, 1.0, 1, std::nullopt}));
    // A header-only WAV meters nothing; a language holding "&" is encoded.
    assess(take("empty.wav", silence_wav(44)), std::nullopt, "en&x");
    // 44 - 44 leaves no data bytes, so the event is still recorded, with 0.0 units.
    EXPECT_EQ(metered_.back().units, 0.0);
    // Sent as it is, the "&" would end the language parameter and start another one.
    EXPECT_EQ(cloud_.assessments.back().target,
              std::string(azure_speech::kPath) + "?language=en%26x&format=detailed");
}

TEST_F(PronunciationCommands, OtherTakesAreConvertedToWav16kMono) {
    key_mode();
    test::make_audio_only(recording_paths::recordings_root() / "take.m4a", 1);
    // The same bytes without an extension: a name that says nothing about the format has to go
    // through the converter too.
    fs::copy_file(recording_paths::recordings_root() / "take.m4a",
                  recording_paths::recordings_root() / "noext");
    assess(recording_paths::recordings_root() / "take.m4a");
    assess(recording_paths::recordings_root() / "noext");
    ASSERT_EQ(cloud_.assessments.size(), 2u);
    for (const auto &seen : cloud_.assessments) {
        const std::string &b = seen.body;
        // Stops the test on a short body, since substr throws when its start lies past the end.
        ASSERT_GT(b.size(), 44u);
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        // Offset 20 holds the format tag and the channel count, here PCM and one channel; offset
        // 24 holds the sample rate.
        EXPECT_EQ(b.substr(20, 4), std::string("\x01\x00\x01\x00", 4));
        EXPECT_EQ(b.substr(24, 4), std::string("\x80\x3e\x00\x00", 4));
        // One second is 16,000 samples of 2 bytes. The margin of 4,000 bytes, an eighth of a
        // second, leaves room for the header and for padding by the encoder.
        EXPECT_NEAR(static_cast<double>(b.size()), 32'000.0, 4'000.0);
    }
    // Metered from the bytes sent.
    EXPECT_NEAR(metered_[0].units, 1.0, 0.1);
}

TEST_F(PronunciationCommands, CredentialsTable) {
    const auto path = take("t.wav", silence_wav(100));
    // `error` is only the start of the expected message. An absent key or region and one that is
    // blank are different inputs, so both are in the table.
    struct Case {
        std::optional<std::string> key, region;
        std::string error;
    } cases[] = {
        {"   ", "westeurope", azure_speech::kNotConfigured},
        {"k", std::nullopt, azure_speech::kNotConfigured},
        {std::nullopt, "westeurope", azure_speech::kNotConfigured},
        {"k", "x.evil", "Azure region \"x.evil\""},
        {"k", "a/b", "Azure region \"a/b\""},
    };
    for (const auto &c : cases) {
        key_mode(c.key, c.region);
        // Cuts the message to the length of the expected start, so the wording after the quoted
        // region is left open.
        EXPECT_EQ(error_of([&] { assess(path); }).substr(0, c.error.size()), c.error)
            << c.region.value_or("-");
    }
    // The refusals come before the request and before the insert, so neither side has a trace of
    // them.
    EXPECT_TRUE(cloud_.assessments.empty());
    EXPECT_EQ(stored(), 0u);

    // Surrounding spaces are trimmed.
    key_mode("  k2  ", " westeurope ");
    assess(path);
    EXPECT_EQ(cloud_.assessments.at(0).header("Ocp-Apim-Subscription-Key"), "k2");

    // The proxy wins over a key that is set.
    proxy_mode();
    // The sign-in token buys a service token from the proxy. The speech service is sent that one,
    // and not "jwt".
    assess(path, "jwt");
    EXPECT_EQ(cloud_.assessments.at(1).header("Authorization"), "Bearer svc-token");
    EXPECT_EQ(cloud_.assessments.at(1).header("Ocp-Apim-Subscription-Key"), "<absent>");
    // A region from the proxy is checked like one from the environment.
    azure_token_client::clear();
    // The cache was emptied just before, otherwise the good token from the call above would be
    // reused and this reply would not be fetched.
    cloud_.token_reply = R"({"token":"t","region":"evil.example#"})";
    // rfind with position 0 can only match at the start, so a result of 0 means "begins with".
    EXPECT_EQ(error_of([&] { assess(path, "jwt"); }).rfind("Azure region \"evil.example#\"", 0),
              0u);
    // Still the two good calls: the region is refused after the token has arrived but before the
    // audio is sent.
    EXPECT_EQ(cloud_.assessments.size(), 2u);
}

TEST_F(PronunciationCommands, ProxyModeTokenOrderReuseAndRefusals) {
    proxy_mode();
    const auto path = take("t.wav", silence_wav(3'244));
    // No sign-in token and nothing cached: refused, but only once the audio was prepared, so a
    // take that cannot be read is what the learner hears about first.
    const auto unreadable = take("bad.webm", "not media at all");
    // The extension sends this file to the converter, which fails on it. That error comes out
    // although the sign-in token is missing as well.
    EXPECT_EQ(error_of([&] { assess(unreadable); }).rfind("ffmpeg transcode failed: ", 0), 0u);
    EXPECT_EQ(error_of([&] { assess(path); }), "AUTH_REQUIRED: sign in to use pronunciation");
    // Without a sign-in token the proxy is not even asked.
    EXPECT_EQ(cloud_.token_requests, 0);

    // This call fetches the service token and leaves it in the cache for the next one.
    assess(path, "jwt");
    assess(path); // within 539 s: the cached token, even without a sign-in token
    EXPECT_EQ(cloud_.token_requests, 1);
    ASSERT_EQ(cloud_.assessments.size(), 2u);
    EXPECT_EQ(cloud_.assessments[1].header("Authorization"), "Bearer svc-token");
    // The meter is given the caller's sign-in token and not the service token, so the second call
    // passes on nothing.
    EXPECT_EQ(meter_tokens_, (std::vector<std::optional<std::string>>{"jwt", std::nullopt}));

    const std::pair<int, const char *> proxy_errors[] = {
        {401, "AUTH_REQUIRED: sign in to use cloud voice"},
        {429, "RATE_LIMITED: usage limit reached, try again later"},
        {503, "TEMPORARILY_UNAVAILABLE: service is busy, try again shortly"},
    };
    for (auto [status, text] : proxy_errors) {
        // With the token of the earlier calls still cached, the proxy would not be asked and its
        // status would go unnoticed.
        azure_token_client::clear();
        cloud_.token_status = status;
        EXPECT_EQ(error_of([&] { assess(path, "jwt"); }), text);
    }
    EXPECT_EQ(cloud_.assessments.size(), 2u);
    EXPECT_EQ(stored(), 2u);
}

TEST_F(PronunciationCommands, RepliesAndFailures) {
    key_mode();
    const auto path = take("t.wav", silence_wav(1'000));
    // A missing NBest and an empty one must read the same: a status and no scores.
    for (const std::string reply :
         {R"({"RecognitionStatus":"NoMatch"})", R"({"RecognitionStatus":"NoMatch","NBest":[]})"}) {
        cloud_.reply = reply;
        auto out = assess(path);
        EXPECT_EQ(out.status, "NoMatch");
        // Each operand is an optional, so it counts as true when it holds a value, even 0. The
        // line fails if a single score is set.
        EXPECT_FALSE(out.accuracy_score || out.fluency_score || out.completeness_score ||
                     out.pron_score);
    }
    // The score is read even when the status is missing, which is then reported as "Unknown".
    cloud_.reply = R"({"NBest":[{"PronScore":88}]})";
    auto unknown = assess(path);
    EXPECT_EQ(unknown.status, "Unknown");
    EXPECT_EQ(nlohmann::ordered_json(unknown)["pron_score"].dump(), "88.0");
    // Two NoMatch replies and one unknown: an attempt without scores is stored like the others.
    EXPECT_EQ(stored(), 3u);

    cloud_.status = 401;
    cloud_.reply = "denied";
    // The text of the reply follows the status. A refused call is neither stored nor metered, so
    // both counts below stay at 3.
    EXPECT_EQ(error_of([&] { assess(path); }), "Azure API 401 Unauthorized: denied");
    EXPECT_EQ(stored(), 3u);
    EXPECT_EQ(metered_.size(), 3u);

    // A failed insert still meters and names the step.
    cloud_.status = 200;
    cloud_.reply = R"({"RecognitionStatus":"Success"})";
    // The trigger makes SQLite abort each insert with the message 'refused', which turns up after
    // the name of the step.
    db().locked_conn()->execute("CREATE TRIGGER refuse BEFORE INSERT ON pronunciation_attempts "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(error_of([&] { assess(path); }), "db insert: refused");
    // The fourth event beside three rows shows that metering comes before the insert.
    EXPECT_EQ(metered_.size(), 4u);
    EXPECT_EQ(stored(), 3u);

    // Takes outside the recordings folder, or missing, are refused before anything is sent.
    const fs::path outside = home_.path() / "elsewhere.wav";
    test::write_file(outside, silence_wav(100));
    EXPECT_EQ(error_of([&] { assess(outside); }),
              outside.string() + " is outside the app's recordings directory, so it will not be "
                                 "read.");
    EXPECT_EQ(error_of([&] {
                  assess(recording_paths::recordings_root() / "gone.wav");
              }).rfind("cannot read ", 0),
              0u);
    // Two NoMatch, one unknown, one 401 and one failed insert make five. The two refused paths add
    // none.
    EXPECT_EQ(cloud_.assessments.size(), 5u);
}

// ---- the sentence card's assessment -----------------------------------------------------------

class SentenceAssess : public PronunciationCommands {
  protected:
    // Returns the id of a new card whose text is "Good morning". A card may have no video, and its
    // cue id need not name an existing cue.
    std::string card(std::optional<std::int64_t> video, std::int64_t subtitle) {
        auto c = sentence_srs::build_card(video, subtitle, "Good morning", 0, 1000, "manual",
                                          std::nullopt, "ready", std::nullopt, "shadow");
        db::sentence_insert_card(db(), c);
        return c.card_id;
    }
    sentence_srs::SentenceAssessResult run(const std::string &card_id, const fs::path &path) {
        return sentence_cards::run_sentence_srs_assess(*state_, card_id, path.string(),
                                                       std::nullopt, deps_);
    }
    // Takes the text between "language=", which is 9 characters long, and the first "&". This
    // works because language is the first parameter of the query.
    std::string language_sent() {
        auto t = cloud_.assessments.back().target;
        return t.substr(t.find("language=") + 9, t.find('&') - t.find("language=") - 9);
    }
};

TEST_F(SentenceAssess, RatingsScoresAndWhatIsStored) {
    key_mode();
    // Sent unconverted, whatever it holds.
    const auto path = take("t.m4a", "compressed bytes");
    const auto with_cue = card(video_, 7);
    // Each limit is tested on both sides: 90 and up is Easy, 75 Good, 60 Hard, and less is Again.
    // `pron` is text so that a JSON null fits in as well; an unscored take suggests Good.
    const struct {
        std::string pron;
        const char *rating;
    } ratings[] = {{"90", "Easy"}, {"89.9", "Good"},  {"75", "Good"},  {"74.9", "Hard"},
                   {"60", "Hard"}, {"59.9", "Again"}, {"null", "Good"}};
    for (const auto &r : ratings) {
        cloud_.reply = R"({"RecognitionStatus":"Success","NBest":[{"PronScore":)" + r.pron +
                       R"(,"ProsodyScore":71}]})";
        auto out = run(with_cue, path);
        EXPECT_EQ(out.suggested_rating, r.rating) << r.pron;
        EXPECT_EQ(out.prosody_score, 71.0f);
    }
    EXPECT_EQ(cloud_.assessments.back().body, "compressed bytes");
    // The header names WAV even for these bytes, since this command does not look at what the file
    // holds.
    EXPECT_EQ(cloud_.assessments.back().header("Content-Type"),
              "audio/wav; codecs=audio/pcm; samplerate=16000");
    EXPECT_EQ(language_sent(), "en-US");
    // One row for each rating in the table.
    EXPECT_EQ(stored(7), 7u);
    // Unlike run_pronunciation_assess, this command leaves the meter alone, although it is handed
    // one in deps_.
    EXPECT_TRUE(metered_.empty());

    // Without a best result each score is null and the rating falls back to Good. `rawJson` is the
    // reply as text, so its quotes are escaped.
    cloud_.reply = R"({"NBest":[]})";
    nlohmann::ordered_json reply = run(with_cue, path);
    EXPECT_EQ(reply.dump(), R"({"pronScore":null,"accuracyScore":null,"fluencyScore":null,)"
                            R"("completenessScore":null,"prosodyScore":null,"status":"Unknown",)"
                            R"("suggestedRating":"Good","rawJson":"{\"NBest\":[]}"})");
    auto rows = db::list_pronunciation_attempts(db(), 7, 1);
    EXPECT_EQ(rows[0].language, "en-US");
    EXPECT_EQ(rows[0].reference_text, "Good morning");
    EXPECT_EQ(rows[0].audio_path, path.string());

    // The video's study language gives the locale.
    db().locked_conn()->execute("UPDATE videos SET study_lang = 'ko' WHERE id = ?1", video_);
    run(with_cue, path);
    EXPECT_EQ(language_sent(), "ko-KR");
    // Seven rated takes, the empty reply and this one.
    EXPECT_EQ(stored(7), 9u);

    // No video: the global language, nothing stored; a cue id of 0: nothing stored.
    db().setting_set("target_language", "ja");
    run(card(std::nullopt, 7), path);
    EXPECT_EQ(language_sent(), "ja-JP");
    run(card(video_, 0), path);
    // The video's own language still comes before the global one that was just set.
    EXPECT_EQ(language_sent(), "ko-KR");
    EXPECT_EQ(stored(7), 9u);
    EXPECT_EQ(stored(0), 0u);

    // A failed store still answers the scores.
    cloud_.reply = R"({"NBest":[{"PronScore":95}]})";
    // The same trigger that makes run_pronunciation_assess fail. Here the learner keeps the result
    // and only the row is lost.
    db().locked_conn()->execute("CREATE TRIGGER refuse BEFORE INSERT ON pronunciation_attempts "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto kept = run(with_cue, path);
    EXPECT_EQ(kept.pron_score, 95.0f);
    EXPECT_EQ(kept.suggested_rating, "Easy");
    EXPECT_EQ(stored(7), 9u);
}

// A sentence card whose line was deleted still practises: its take and its dictation are
// stored. A take naming a cue of another item is refused before the service hears of it.
TEST_F(SentenceAssess, ALineThatIsGoneStillPractisesAndAnotherItemsCueIsRefusedFirst) {
    key_mode();
    const auto path = take("t.wav", silence_wav(1'000));
    // Only the cue goes. The card has its own copy of the text, so it can still be practised under
    // the old cue id.
    db().locked_conn()->execute("DELETE FROM subtitles WHERE id = 7");
    run(card(video_, 7), path);
    EXPECT_EQ(stored(7), 1u);
    ok("dictation_submit", {{"subtitleId", 7},
                            {"videoId", video_},
                            {"referenceText", "Good morning"},
                            {"typedText", "good morning"}});
    EXPECT_EQ(db::list_dictation_attempts(db(), 7, 10).size(), 1u);

    // A second item with a cue of its own, which is then offered together with the first item's
    // id.
    const auto other = db::upsert_video(db(), "/media/b.mp4", "b").id;
    db().locked_conn()->execute("INSERT INTO subtitles (id, video_id, start_time, end_time, text) "
                                "VALUES (50, ?1, 0, 1, 'Hi')",
                                other);
    // Noted beforehand, so the check below does not depend on how many takes were sent earlier.
    const auto heard = cloud_.assessments.size();
    EXPECT_EQ(error_of([&] {
                  run_pronunciation_assess(path.string(), 50, video_, "Hi", "en-US", std::nullopt,
                                           *state_, deps_);
              }),
              "db insert: cue 50 is not in item " + std::to_string(video_));
    // The message names the insert step, yet the check ran before the upload: the service has
    // heard nothing new.
    EXPECT_EQ(cloud_.assessments.size(), heard);
    EXPECT_EQ(stored(50), 0u);
}

TEST_F(SentenceAssess, ThroughTheTable) {
    key_mode();
    const auto path = take("t.wav", silence_wav(100));
    // An unknown card comes back as a failed reply whose value is the database's own message.
    auto o = call("sentence_srs_assess", json{{"cardId", "nope"}, {"audioPath", path.string()}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "Query returned no rows");
    auto id = card(video_, 7);
    auto reply = ok("sentence_srs_assess", json{{"cardId", id}, {"audioPath", path.string()}});
    EXPECT_EQ(reply["pronScore"], 88.0);
    EXPECT_EQ(reply["prosodyScore"], 70.0);
    EXPECT_EQ(reply["suggestedRating"], "Good");
}

// ---- stored attempts ------------------------------------------------------------------------

TEST_F(PronunciationCommands, AttemptCommands) {
    // The bytes are no audio. Saving a mock attempt needs a file in the recordings folder but does
    // not depend on what it holds.
    const auto path = take("m.wav", "anything");
    auto mock = [&](std::int64_t subtitle) {
        auto o = call("pronunciation_save_mock", json{{"audioPath", path.string()},
                                                      {"subtitleId", subtitle},
                                                      {"videoId", video_},
                                                      {"referenceText", "Hi"},
                                                      {"language", "en-US"}});
        // EXPECT, because an ASSERT returns without a value and cannot be used in a lambda that
        // returns one.
        EXPECT_TRUE(o.ok) << o.value.dump();
        return o.value; // in the reply's own key order
    };
    auto first = mock(3);
    EXPECT_EQ(first.dump(), R"({"id":)" + first["id"].dump() +
                                R"(,"accuracy_score":null,"fluency_score":null,)"
                                R"("completeness_score":null,"pron_score":null,)"
                                R"("display_text":null,"status":"Mock","raw":{"mock":true}})");
    auto list = ok("pronunciation_list_attempts", json{{"subtitleId", 3}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], first["id"]);
    // In the list the raw reply is a string, while the reply to the save carries it as an object.
    EXPECT_EQ(list[0]["raw_json"], R"({"mock":true})");
    for (const char *k : {"accuracy_score", "fluency_score", "completeness_score", "pron_score"})
        EXPECT_TRUE(list[0][k].is_null()) << k;

    // One more than the 20 rows that a call without a limit answers, so that the cap shows.
    for (int i = 0; i < 21; ++i)
        mock(4);
    EXPECT_EQ(ok("pronunciation_list_attempts", json{{"subtitleId", 4}}).size(), 20u);
    // A null limit behaves like one that is left out.
    EXPECT_EQ(ok("pronunciation_list_attempts", json{{"subtitleId", 4}, {"limit", nullptr}}).size(),
              20u);
    EXPECT_EQ(ok("pronunciation_list_attempts", json{{"subtitleId", 4}, {"limit", 0}}).size(), 0u);
    // SQLite reads a negative LIMIT as no limit at all, so -1 has to be refused before it reaches
    // the query.
    EXPECT_FALSE(call("pronunciation_list_attempts", json{{"subtitleId", 4}, {"limit", -1}}).ok);

    // A composite score makes an unscored attempt eligible for the newest scores.
    EXPECT_TRUE(ok("pronunciation_latest_scores", json{{"videoId", video_}}).empty());
    EXPECT_TRUE(ok("pronunciation_set_composite",
                   json{{"attemptId", first["id"]}, {"compositeScore", 72.5}})
                    .is_null());
    auto latest = ok("pronunciation_latest_scores", json{{"videoId", video_}});
    // Only the attempt with a composite score is listed; the 21 unscored ones of cue 4 stay out.
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0]["id"], first["id"]);
    // 72.5 has an exact binary form, so it can be compared for equality after the trip through the
    // database.
    EXPECT_EQ(latest[0]["composite_score"], 72.5);

    // Fidelity text is stored as given, JSON or not; an unknown id changes nothing.
    EXPECT_TRUE(ok("pronunciation_set_fidelity",
                   json{{"attemptId", first["id"]}, {"fidelityJson", "not {json"}})
                    .is_null());
    EXPECT_EQ(ok("pronunciation_list_attempts", json{{"subtitleId", 3}})[0]["fidelity_json"],
              "not {json");
    // Only 22 attempts have been saved, so 999 matches no row. The command answers null just as it
    // does on success.
    EXPECT_TRUE(ok("pronunciation_set_fidelity", json{{"attemptId", 999}, {"fidelityJson", "x"}})
                    .is_null());
    EXPECT_TRUE(ok("pronunciation_set_composite", json{{"attemptId", 999}, {"compositeScore", 1}})
                    .is_null());

    // A take outside the recordings folder stores nothing.
    const fs::path outside = home_.path() / "out.wav";
    test::write_file(outside, "x");
    auto refused = call("pronunciation_save_mock", json{{"audioPath", outside.string()},
                                                        {"subtitleId", 5},
                                                        {"videoId", video_},
                                                        {"referenceText", "Hi"},
                                                        {"language", "en-US"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, outside.string() + " is outside the app's recordings directory, so "
                                                "it will not be read.");
    // No other step uses cue 5, so one stored row would be enough to show.
    EXPECT_EQ(stored(5), 0u);
    // Nothing in this test may cost anything: mock attempts and edits to stored rows reach neither
    // the meter nor the service.
    EXPECT_TRUE(metered_.empty());
    EXPECT_TRUE(cloud_.assessments.empty());
}

} // namespace
} // namespace lumora::commands::prosody
