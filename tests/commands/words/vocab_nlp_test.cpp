// Word extraction against a loopback lexical service, and known-word coverage with the learner's
// marks and level, through the command table.
#include <chrono>

#include <gtest/gtest.h>

#include "cloud/cloud_config.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/dictionary_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "words/known_words.hpp"
#include "words/lexical_api.hpp"

namespace lumora::commands {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each row is word, level and part of speech. "run" has two rows so that verb and noun can be
// judged apart, and "i" has no level. "make" and "hope" are what the lemma corrections rely on,
// while "play" and "walk" are absent on purpose for the same test, so adding words here can change
// expected results further down.
const std::vector<test::DictRow> kDictionary{
    {"i", std::nullopt, "pronoun"}, {"look", "a1", "verb"},  {"up", "a1", "adverb"},
    {"cat", "a1", "noun"},          {"run", "a2", "verb"},   {"run", "a2", "noun"},
    {"hope", "b1", "verb"},         {"argue", "b2", "verb"}, {"make", "a1", "verb"},
    {"red", "a1", "adjective"},     {"tape", "b1", "noun"},
};

class VocabNlp : public test::CommandTest {
  protected:
    // The base runs first because the video needs its database. The environment overrides are
    // members and so are already in place here; dropping the cached configuration makes the
    // commands read them instead of what an earlier test left behind.
    void SetUp() override {
        CommandTest::SetUp();
        cloud_config::testing::reset_cache();
        test::write_dictionary(test::app_dictionary(), kDictionary);
        video_ = test::add_video(db(), "/media/a.mp4", "a");
    }
    // The timeouts and both caches outlive the test object. Without these resets the short limits
    // of the silent-service test, or a cached dictionary or endpoint, would carry over into the
    // next test. The base is torn down last, the reverse of SetUp.
    void TearDown() override {
        lexical_api::testing::set_timeouts(std::nullopt);
        vocabulary::nlp::testing::reset_cache();
        cloud_config::testing::reset_cache();
        CommandTest::TearDown();
    }

    // Stores n cues for video_. The first starts at first_start and cue i at i + 10 seconds, so
    // with a first_start below 11 the order by time is also the order by id. Each text holds four
    // words and a number, and the local pipeline makes four tokens of it. The single transaction
    // keeps a thousand inserts quick, and the connection is given back on return, before run()
    // needs it.
    void cues(std::size_t n, double first_start = 0) {
        auto c = db().locked_conn();
        c->execute_batch("BEGIN");
        for (std::size_t i = 0; i < n; ++i)
            c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, "
                       "?2, ?2, ?3)",
                       video_, i == 0 ? first_start : static_cast<double>(i + 10),
                       "I looked it up " + std::to_string(i));
        c->execute_batch("COMMIT");
    }
    // Every batch answered with one word item per sentence.
    void echo_words() {
        // Each sentence's id and start are sent back in its item, so a run stores exactly as many
        // tokens as there are cues.
        lexical_.post("/v1/lexical-analyses",
                      [](const httplib::Request &req, httplib::Response &res) {
                          json items = json::array();
                          const auto body = json::parse(req.body);
                          for (const auto &s : body["sentences"])
                              items.push_back({{"kind", "word"},
                                               {"start_ms", s["start_ms"]},
                                               {"subtitle_id", s["id"]},
                                               {"lemma", "cat"},
                                               {"pos", "noun"},
                                               {"surface", "cats"}});
                          json reply = json::object();
                          reply["items"] = std::move(items);
                          res.set_content(reply.dump(), "application/json");
                      });
    }
    // Passing nullopt leaves the accessToken key out altogether, which is a different request from
    // one with a blank token.
    json run(const std::optional<std::string> &token = "tok") {
        json args{{"videoId", video_}};
        if (token)
            args["accessToken"] = *token;
        return ok("vocab_run_nlp", args);
    }
    // DISTINCT makes a single entry prove that no rows of the other pipeline are mixed in.
    std::vector<std::string> sources() {
        auto c = db().locked_conn();
        auto st = c->prepare("SELECT DISTINCT source FROM lemma_tokens WHERE video_id = ?1");
        st.bind_all(video_);
        std::vector<std::string> out;
        while (st.step())
            out.push_back(st.get_text(0));
        return out;
    }

    // Must stay declared before lexical_env_, whose initialiser calls url() on it; members are
    // initialised in declaration order.
    test::FakeHttpServer lexical_;
    // With this override set, discovery has an answer without asking anyone. The test of skipped
    // roads unsets it to make discovery fail.
    test::ScopedEnv prosody_{std::string(cloud_config::kProsodyOverrideEnv),
                             "http://127.0.0.1:9/prosody"};
    // The extra slashes are deliberate: the path check in the batch test passes only if they are
    // trimmed before the route is appended.
    test::ScopedEnv lexical_env_{std::string(cloud_config::kLexicalOverrideEnv),
                                 lexical_.url() + "//"};
    std::int64_t video_ = 0;
};

TEST_F(VocabNlp, CuesGoInBatchesOf500AndTheReplyIsStored) {
    echo_words();
    // 1001 is the smallest count that gives two full batches and a remainder: 500 + 500 + 1. The
    // first start of 1.2345 seconds is 1234.5 ms and must arrive as 1234, not 1235.
    cues(1001, 1.2345);
    EXPECT_EQ(run(), json::parse(R"({"source":"spacy","token_count":1001,"degraded_reason":null,
                                     "detail":null})"));
    const auto seen = lexical_.requests();
    ASSERT_EQ(seen.size(), 3u);
    std::vector<std::size_t> sizes;
    // Kept outside the loop over requests, so the ids must keep rising across the batch borders
    // too, not just within one batch.
    std::int64_t previous_id = 0;
    for (const auto &r : seen) {
        EXPECT_EQ(r.path, "/v1/lexical-analyses");
        EXPECT_EQ(r.authorization, "Bearer tok");
        const auto body = json::parse(r.body);
        EXPECT_EQ(body["language"], "en");
        sizes.push_back(body["sentences"].size());
        for (const auto &s : body["sentences"]) {
            EXPECT_GT(s["id"].get<std::int64_t>(), previous_id); // cue order
            previous_id = s["id"].get<std::int64_t>();
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 1}));
    const auto first = json::parse(seen[0].body)["sentences"][0];
    EXPECT_EQ(first["start_ms"], 1234);
    EXPECT_EQ(first["text"], "I looked it up 0");
    // Checked on the raw text because parsing would lose the key order. rfind with position 0 can
    // match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(seen[0].body.rfind(R"({"language":"en","sentences":[{"id":)", 0), 0u);

    EXPECT_EQ(ok("vocab_has_nlp", {{"videoId", video_}}), true);
    EXPECT_EQ(ok("vocab_token_source", {{"videoId", video_}}), "spacy");
    // No analysis was run for this id, and the answers are false and null rather than errors.
    EXPECT_EQ(ok("vocab_has_nlp", {{"videoId", video_ + 1}}), false);
    EXPECT_EQ(ok("vocab_token_source", {{"videoId", video_ + 1}}), nullptr);
}

TEST_F(VocabNlp, AFailedServiceFallsBackToTheLocalPipeline) {
    struct Case {
        int status;
        std::string body;
        const char *reason;
        std::string detail_prefix;
    };
    // A 401 is reported as "auth" and the 403 as "api_error". The last two arrive with status 200
    // but cannot be used: one is not JSON, the other names "lemma" twice in one item, which must
    // be refused rather than settled by taking one of the values.
    const Case cases[] = {
        {401, "denied", "auth", "401: denied"},
        {403, "forbidden", "api_error", "403: forbidden"},
        {200, "not json", "api_error", "parse: "},
        {200, R"({"items":[{"kind":"word","start_ms":1,"pos":"","lemma":"a","lemma":"b"}]})",
         "api_error", "parse: "},
    };
    // One cue more than a batch holds, so there is a second request that can fail after the first
    // has succeeded.
    cues(501);
    for (const auto &c : cases) {
        // Each case gets its own server and its own call counter. The override is declared after
        // the server, so it is undone before the server goes away.
        test::FakeHttpServer service;
        test::ScopedEnv env(std::string(cloud_config::kLexicalOverrideEnv), service.url());
        int calls = 0;
        service.post("/v1/lexical-analyses", [&](const httplib::Request &, httplib::Response &res) {
            // The first batch succeeds; the second fails.
            if (++calls == 1)
                res.set_content(R"({"items":[{"kind":"word","start_ms":1,"lemma":"cat",
                                    "pos":"noun","subtitle_id":null}]})",
                                "application/json");
            else {
                res.status = c.status;
                res.set_content(c.body, "text/plain");
            }
        });
        const auto out = run();
        EXPECT_EQ(out["source"], "local") << c.body;
        EXPECT_EQ(out["degraded_reason"], c.reason) << c.body;
        EXPECT_EQ(out["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << out;
        // For a status error the detail is fully known, status and body. After "parse: " only the
        // prefix is checked, since the rest is the parser's wording.
        if (c.status != 200)
            EXPECT_EQ(out["detail"], c.detail_prefix);
        // Nothing of the first batch: the rows are the local pipeline's, one per word.
        EXPECT_EQ(out["token_count"], 501 * 4);
        // The cues are stored once but analysed in every case, so the count of 501 * 4 = 2004 also
        // shows that a new run replaces the rows of the previous one.
        EXPECT_EQ(sources(), std::vector<std::string>{"local"});
        // Two requests in all: the failed batch is not sent again.
        EXPECT_EQ(service.count(), 2u);
    }
}

TEST_F(VocabNlp, ASilentServiceIsOfflineWithinTheLimit) {
    test::SilentServer silent;
    test::ScopedEnv env(std::string(cloud_config::kLexicalOverrideEnv), silent.url());
    // Shortened so the test ends quickly. The 5 seconds allowed below leave room for a slow
    // machine and still fail if these limits are ignored.
    lexical_api::testing::set_timeouts(http::Timeouts{1s, 500ms});
    cues(1);
    const auto started = std::chrono::steady_clock::now();
    const auto out = run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(out["source"], "local");
    EXPECT_EQ(out["degraded_reason"], "offline");
    EXPECT_EQ(out["detail"].get<std::string>().rfind("transport: ", 0), 0u) << out;
    EXPECT_EQ(out["token_count"], 4);
}

TEST_F(VocabNlp, SkippedCloudRoadsSayWhy) {
    // The service is ready to answer properly, so the final count of zero means that no request
    // was made, not that one went wrong.
    echo_words();
    cues(1);
    // No cues at all: the service's answer is nothing, without a request.
    const auto empty_video = test::add_video(db(), "/media/empty.mp4", "e");
    EXPECT_EQ(ok("vocab_run_nlp", {{"videoId", empty_video}, {"accessToken", "tok"}}),
              json::parse(R"({"source":"spacy","token_count":0,"degraded_reason":null,
                              "detail":null})"));
    EXPECT_EQ(lexical_.count(), 0u);

    // A missing token and one of only blanks are treated alike. The detail stays null because no
    // call was attempted, so there is no error text to pass on.
    for (const auto &token : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
        const auto out = run(token);
        EXPECT_EQ(out, json::parse(R"({"source":"local","token_count":4,
                                       "degraded_reason":"not_signed_in","detail":null})"));
    }
    {
        // A plain-http service elsewhere would receive the learner's token: not used.
        test::ScopedEnv env(std::string(cloud_config::kLexicalOverrideEnv),
                            "http://lexical.example.com");
        EXPECT_EQ(run()["degraded_reason"], "not_configured");
    }
    {
        // Discovery fails (no override, a proxy that refuses): no endpoint, whatever the lexical
        // override says.
        int port = 0;
        // Opening a listener and closing it at once yields a port that was free a moment ago, so a
        // connection there is refused instead of left waiting.
        const int fd = test::listen_on_loopback(port);
        ::close(fd);
        test::ScopedEnv no_prosody(std::string(cloud_config::kProsodyOverrideEnv), std::nullopt);
        test::ScopedEnv proxy(std::string(cloud_config::kProxyUrlEnv),
                              "http://127.0.0.1:" + std::to_string(port));
        // The runs above may have left a cached configuration, and with it discovery would not be
        // tried again.
        cloud_config::testing::reset_cache();
        EXPECT_EQ(run()["degraded_reason"], "not_configured");
        // With both the token and the endpoint missing, the missing token is the reason given.
        EXPECT_EQ(run(std::nullopt)["degraded_reason"], "not_signed_in");
    }
    EXPECT_EQ(lexical_.count(), 0u);
}

TEST_F(VocabNlp, ReplyItemsAreCorrectedAndStored) {
    cues(1);
    const auto cue_id = db().locked_conn()->query_int("SELECT id FROM subtitles");
    // The items cover one rule each. "Datum" with surface " data " becomes "data", though the
    // surface itself is kept with its blanks. "mak" and "hop" become "make" and "hope", which the
    // dictionary has as verbs. "play" and "walk" are not in the dictionary and stay. The phrase
    // has an empty part of speech, stored as null, and no surface, stored as empty text. The
    // unknown "extra" field is ignored.
    lexical_.post("/v1/lexical-analyses",
                  [cue_id](const httplib::Request &, httplib::Response &res) {
                      res.set_content(R"({"items":[
            {"kind":"word","start_ms":5,"subtitle_id":)" +
                                          std::to_string(cue_id) +
                                          R"(,"lemma":"Datum","pos":"NOUN",
             "surface":" data "},
            {"kind":"word","start_ms":6,"lemma":"mak","pos":"VERB","surface":"making"},
            {"kind":"word","start_ms":7,"lemma":"play","pos":"VERB","surface":"played"},
            {"kind":"word","start_ms":8,"lemma":"walk","pos":"VERB","surface":"walked"},
            {"kind":"phrase","start_ms":9,"lemma":"red tape","pos":""},
            {"kind":"word","start_ms":10,"lemma":"hop","pos":"VERB","surface":"hoping",
             "extra":[1,2]}]})",
                                      "application/json");
                  });
    // Reads the rows back in the order they were inserted. SQL nulls become JSON nulls, so a null
    // part of speech cannot pass for an empty one. The connection is held only during the call,
    // which leaves it free for the next run().
    auto stored = [&] {
        auto c = db().locked_conn();
        auto st = c->prepare("SELECT subtitle_id, lemma, pos, surface, start_ms, is_phrase, kind, "
                             "source FROM lemma_tokens WHERE video_id = ?1 ORDER BY id");
        st.bind_all(video_);
        json rows = json::array();
        while (st.step())
            rows.push_back(
                {st.get_optional_int(0) ? json(*st.get_optional_int(0)) : json(), st.get_text(1),
                 st.get_optional_text(2) ? json(*st.get_optional_text(2)) : json(), st.get_text(3),
                 st.get_int(4), st.get_int(5), st.get_text(6), st.get_text(7)});
        return rows;
    };
    EXPECT_EQ(run()["token_count"], 6);
    EXPECT_EQ(stored(), json::parse(R"([
        [)" + std::to_string(cue_id) +
                                    R"(, "data", "NOUN", " data ", 5, 0, "word", "spacy"],
        [null, "make", "VERB", "making", 6, 0, "word", "spacy"],
        [null, "play", "VERB", "played", 7, 0, "word", "spacy"],
        [null, "walk", "VERB", "walked", 8, 0, "word", "spacy"],
        [null, "red tape", null, "", 9, 1, "phrase", "spacy"],
        [null, "hope", "VERB", "hoping", 10, 0, "word", "spacy"]])"));

    // Without "make" in the dictionary the lemma stays as the service gave it.
    auto without_make = kDictionary;
    std::erase_if(without_make, [](const test::DictRow &r) { return r.word == "make"; });
    test::write_dictionary(test::app_dictionary(), without_make);
    run();
    // Row 1 is the "making" item and column 1 its lemma. The rows are ordered by id, so this also
    // needs the second run to have replaced the first one's rows; otherwise "make" would still
    // stand here.
    EXPECT_EQ(stored()[1][1], "mak");
}

// Drives the client directly, without the command table or a database, so errors show up as
// exceptions here instead of as a fallback to the local pipeline.
TEST(LexicalClient, RequestsRepliesAndErrors) {
    test::FakeHttpServer server;
    std::string reply = "{}";
    server.post("/v1/lexical-analyses", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(reply, "application/json");
    });
    // The trailing slashes must go from the base URL, while the token, blank included, must reach
    // the header unchanged.
    const lexical_api::LexicalClient client(server.url() + "///", "t k");
    EXPECT_EQ(client.base_url(), server.url());
    // An empty list is answered on the spot; the count below confirms that no request went out.
    EXPECT_TRUE(client.analyze_batched({}).empty());
    EXPECT_EQ(server.count(), 0u);

    const std::vector<lexical_api::SentenceIn> one{{3, "Hi \"you\"", 1234}};
    EXPECT_TRUE(client.analyze(one).empty()); // {} is an empty batch
    const auto req = server.requests().back();
    // The exact text fixes the key order and shows the quotes in the cue being escaped.
    EXPECT_EQ(req.body,
              R"({"language":"en","sentences":[{"id":3,"text":"Hi \"you\"","start_ms":1234}]})");
    EXPECT_EQ(req.authorization, "Bearer t k");
    EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");

    // "surface" and "subtitle_id" may be left out and become empty text and no value. An empty
    // "pos" is accepted too.
    reply = R"({"items":[{"kind":"word","start_ms":1,"lemma":"a","pos":""}]})";
    const auto items = client.analyze(one);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].surface, "");
    EXPECT_EQ(items[0].subtitle_id, std::nullopt);

    // In order: a required field missing, a fraction where whole milliseconds are needed, a null
    // list, a repeated key, and an array at the top level. A reply without "items" was accepted
    // above as an empty batch, but "items" set to null is an error.
    const struct {
        const char *reply;
        const char *detail;
    } bad[] = {
        {R"({"items":[{"kind":"word","start_ms":1,"pos":""}]})", "parse: missing field `lemma`"},
        {R"({"items":[{"kind":"word","start_ms":1.5,"lemma":"a","pos":""}]})", "parse: "},
        {R"({"items":null})", "parse: "},
        {R"({"items":[],"items":[]})", "parse: duplicate field `items`"},
        {"[]", "parse: "},
    };
    for (const auto &b : bad) {
        reply = b.reply;
        try {
            client.analyze(one);
            // Reached only if analyze() did not throw. It records the failure and lets the
            // remaining replies be tried.
            ADD_FAILURE() << b.reply;
        } catch (const lexical_api::LexicalError &e) {
            EXPECT_EQ(e.kind(), lexical_api::LexicalError::Kind::Parse);
            EXPECT_EQ(e.detail().rfind(b.detail, 0), 0u) << e.detail();
        }
    }
    // The separator stays even when the body is empty.
    EXPECT_EQ(lexical_api::LexicalError::status(502, "").detail(), "502: ");
}

// ---- coverage -------------------------------------------------------------------------------

class Coverage : public VocabNlp {
  protected:
    // Writes tokens straight to the table, one row per occurrence, so coverage finds a video
    // already analysed and runs no pipeline. An empty pos is stored as null. Every row starts at
    // 0, which is why first_start_ms is 0 in the report below.
    void token(std::int64_t video, const std::string &lemma, const std::string &pos,
               const std::string &surface, int times, int phrase = 0) {
        for (int i = 0; i < times; ++i)
            db().locked_conn()->execute(
                "INSERT INTO lemma_tokens (video_id, lemma, pos, surface, start_ms, is_phrase, "
                "kind, source) VALUES (?1, ?2, ?3, ?4, 0, ?5, 'word', 'local')",
                video, lemma, pos.empty() ? std::nullopt : std::optional<std::string>(pos), surface,
                phrase);
    }
    // "lemma:count" of a report list, in order.
    static std::vector<std::string> listed(const json &list) {
        std::vector<std::string> out;
        for (const auto &w : list)
            out.push_back(w["lemma"].get<std::string>() + ":" +
                          std::to_string(w["count"].get<int>()));
        return out;
    }
};

TEST_F(Coverage, ReportsByLevelAndMarks) {
    // These are 18 tokens. "hmm" (4) and "Paris" (2) are excluded, which leaves the total of 12 in
    // the first two cases.
    token(video_, "cat", "noun", "cat", 3);
    token(video_, "argue", "verb", "argue", 2);
    token(video_, "run", "verb", "run", 2);
    token(video_, "run", "noun", "Run", 1);
    token(video_, "hmm", "", "hmm", 4);
    token(video_, "don't", "", "don't", 1);
    token(video_, "zorp", "", "zorp", 2);
    token(video_, "paris", "noun", "Paris", 2);
    token(video_, "red tape", "", "red tape", 1, 1); // a1 and b1 words: b2

    struct Case {
        const char *name;
        std::optional<std::string> level;
        std::vector<std::tuple<std::string, std::string, std::string>> marks;
        // The total leaves out the excluded tokens. known can exceed the sum of known_list,
        // because "don't" counts as known but is not listed: at b1, cat 3 + run 2 + run 1 + don't
        // 1 = 7.
        int total, known, excluded;
        std::vector<std::string> unknown, known_list;
    };
    const Case cases[] = {
        {"no level",
         std::nullopt,
         {},
         12,
         1,
         6,
         {"cat:3", "argue:2", "run:2", "zorp:2", "red tape:1", "run:1"},
         {}},
        {"b1",
         "b1",
         {},
         12,
         7,
         6,
         {"argue:2", "zorp:2", "red tape:1"},
         {"cat:3", "run:2", "run:1"}},
        // An exact part of speech beats the empty one; an unknown mark keeps the level.
        {"marks",
         "b1",
         {{"run", "", "excluded"}, {"run", "verb", "known"}, {"cat", "", "unknown"}},
         11,
         3,
         7,
         {"cat:3", "argue:2", "zorp:2", "red tape:1"},
         {"run:2"}},
    };
    for (const auto &c : cases) {
        // Marks and level are stored in the database and would leak from one case into the next.
        // The tokens are kept, since all cases share them.
        db().locked_conn()->execute_batch("DELETE FROM word_overrides; DELETE FROM app_settings "
                                          "WHERE key = 'vocab_level'");
        if (c.level)
            ok("vocab_set_level", {{"level", *c.level}});
        // In the "marks" case the noun "run" falls to the mark without a part of speech and is
        // excluded, so excluded rises from 6 to 7 and the total drops to 11. The verb keeps its
        // own mark and gives 2 known tokens, plus "don't" for 3. "cat" would be known at b1 but is
        // marked unknown.
        for (const auto &[lemma, pos, mark] : c.marks)
            ok("vocab_mark_word", {{"lemma", lemma}, {"pos", pos}, {"mark", mark}});
        const auto r = ok("vocab_coverage", {{"videoId", video_}});
        EXPECT_EQ(r["level"], c.level ? json(*c.level) : json()) << c.name;
        EXPECT_EQ(r["total_tokens"], c.total) << c.name;
        EXPECT_EQ(r["known_tokens"], c.known) << c.name;
        EXPECT_EQ(r["excluded_tokens"], c.excluded) << c.name;
        // The share is taken of the counted tokens, not of all rows: in the last case 100 * 3 /
        // 11, about 27.3.
        EXPECT_DOUBLE_EQ(r["token_pct"].get<double>(), 100.0 * c.known / c.total) << c.name;
        // The lists run by falling count and, within one count, by lemma: "argue", "run" and
        // "zorp" all have 2.
        EXPECT_EQ(listed(r["unknown"]), c.unknown) << c.name;
        EXPECT_EQ(listed(r["known"]), c.known_list) << c.name;
        // An ASSERT, because the next line indexes the seventh band and must not run on a shorter
        // list.
        ASSERT_EQ(r["bands"].size(), 7u);
        EXPECT_EQ(r["bands"][6]["band"], "none");
    }
    // The last report in full for one word and one band, keys in order.
    const auto answer = call("vocab_coverage", json{{"videoId", video_}}).value;
    const auto r = json::parse(answer.dump());
    EXPECT_EQ(answer["unknown"][0].dump(),
              R"({"lemma":"cat","pos":"noun","cefr":"a1","count":3,"first_start_ms":0})");
    // The third unknown word is "zorp", stored without a part of speech; the report gives null,
    // not empty text.
    EXPECT_EQ(r["unknown"][2]["pos"], nullptr);
    // Bands count types, not tokens: the three occurrences of "cat" make one unknown type.
    EXPECT_EQ(answer["bands"][0].dump(), R"({"band":"a1","known_types":0,"unknown_types":1})");
    // Only the verb "run" is counted here; the excluded noun, also a2, appears on neither side.
    EXPECT_EQ(answer["bands"][1].dump(), R"({"band":"a2","known_types":1,"unknown_types":0})");
    // The two unknown types are "argue" and the phrase "red tape".
    EXPECT_EQ(answer["bands"][3].dump(), R"({"band":"b2","known_types":0,"unknown_types":2})");
    std::vector<std::string> keys;
    // Taken from answer and not from r, because nlohmann::json sorts its keys when parsing and
    // "bands" would come first there.
    for (const auto &[k, v] : answer.items())
        keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"level", "total_tokens", "known_tokens", "excluded_tokens",
                                        "token_pct", "bands", "unknown", "known"}));

    // All excluded: nothing counted, no division by zero.
    const auto fillers = test::add_video(db(), "/media/f.mp4", "f");
    token(fillers, "um", "", "um", 3);
    const auto f = ok("vocab_coverage", {{"videoId", fillers}});
    EXPECT_EQ(f["total_tokens"], 0);
    EXPECT_EQ(f["token_pct"], 0.0);
    EXPECT_EQ(f["excluded_tokens"], 3);
}

TEST_F(Coverage, AVideoWithoutTokensIsAnalysedFirst) {
    cues(1);
    const auto r = ok("vocab_coverage", {{"videoId", video_}});
    // The coverage request carries no access token, so the analysis it starts is the local one.
    EXPECT_EQ(sources(), std::vector<std::string>{"local"});
    // "I" is capitalised, so a probable name; "look", "it" and "up" count.
    EXPECT_EQ(r["total_tokens"], 3);
    EXPECT_EQ(r["excluded_tokens"], 1);
}

TEST_F(Coverage, MarksAndLevel) {
    namespace kw = db::known_words;
    // Reads the stored marks anew on each call, so every check sees the effect of the command
    // before it.
    auto marks = [&] { return kw::word_overrides(db()); };
    ok("vocab_mark_word", {{"lemma", "Run"}, {"pos", "verb"}, {"mark", "known"}});
    ok("vocab_mark_word", {{"lemma", "Set"}, {"pos", "noun"}, {"mark", "excluded"}});
    // Lemmas are stored in lower case. The known mark keeps its part of speech, but the exclusion
    // drops "noun" and is stored with an empty one, so it covers the word in every use.
    EXPECT_EQ(marks(), (std::map<kw::PairKey, kw::OverrideState>{
                           {{"run", "verb"}, kw::OverrideState::Known},
                           {{"set", ""}, kw::OverrideState::Excluded}}));
    // A clear naming a part of speech leaves the exclusion; one without removes it.
    ok("vocab_mark_word", {{"lemma", "set"}, {"pos", "noun"}, {"mark", "clear"}});
    EXPECT_EQ(ok("vocab_excluded_words"), json::parse(R"([{"lemma":"set","pos":null}])"));
    ok("vocab_mark_word", {{"lemma", "set"}, {"mark", "clear"}});
    EXPECT_EQ(ok("vocab_excluded_words"), json::array());

    auto bad = call("vocab_mark_word", json{{"lemma", "x"}, {"mark", "forget"}});
    EXPECT_FALSE(bad.ok);
    // When a command fails, value holds the message instead of a result.
    EXPECT_EQ(bad.value, "invalid mark: forget");
    bad = call(
        "vocab_mark_words_bulk",
        json{{"words", {{{"lemma", "a"}}, {{"lemma", "b"}, {"pos", "noun"}}}}, {"mark", "forget"}});
    EXPECT_EQ(bad.value, "invalid mark: forget");
    // Only the mark on "run" is left, so the refused bulk call stored neither of its words.
    EXPECT_EQ(marks().size(), 1u);
    EXPECT_EQ(ok("vocab_mark_words_bulk", {{"words", json::array()}, {"mark", "known"}}), 0);
    // The answer is the number of words marked, and an empty list is a valid request that gives 0.
    EXPECT_EQ(ok("vocab_mark_words_bulk",
                 {{"words", {{{"lemma", "A"}}, {{"lemma", "b"}, {"pos", "noun"}}}},
                  {"mark", "excluded"}}),
              2);
    // "b" was sent as a noun and is listed with null, so the bulk command drops the part of speech
    // of an exclusion as well. "run" is absent because its mark is "known".
    EXPECT_EQ(ok("vocab_excluded_words"),
              json::parse(R"([{"lemma":"a","pos":null},{"lemma":"b","pos":null}])"));

    // Null until a level has been chosen. Upper case is accepted below and comes back in lower
    // case.
    EXPECT_EQ(ok("vocab_get_level"), nullptr);
    ok("vocab_set_level", {{"level", "B2"}});
    EXPECT_EQ(ok("vocab_get_level"), "b2");
    // Only case is forgiven: a leading blank is not trimmed, and the message repeats the input
    // exactly as it was sent.
    for (const char *level : {" b2", "b3", ""}) {
        const auto o = call("vocab_set_level", json{{"level", level}});
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.value, std::string("invalid level: ") + level);
    }
    // The refused calls left the earlier level in place.
    EXPECT_EQ(ok("vocab_get_level"), "b2");
}

} // namespace
} // namespace lumora::commands
