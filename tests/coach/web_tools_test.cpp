/*
 * Checks web search and guarded page fetches against local HTTP servers. Searches go to an address
 * set in the environment, while the fetch tests run in a network namespace of their own, where a
 * server on kPrivateNetworkHost passes the guard and a default one is refused as loopback. The
 * request count of the loopback server shows whether a refused address was contacted, which an
 * error text alone could not prove. The last test sends refused addresses through the command
 * table and needs no namespace.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "coach/web_tools.hpp"
#include "http/client.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/private_network.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

// Variadic because the preprocessor splits the block at its commas, and __VA_ARGS__ joins the
// pieces again. The block becomes the body of a lambda that captures by reference, so an ASSERT
// inside it leaves the lambda and not the test, and the body has to return void. The semicolon
// after the macro call ends the skip statement.
#define IN_PRIVATE_NETWORK(...)                                                                    \
    if (!test::run_in_private_network([&] __VA_ARGS__))                                            \
    SKIP_WITHOUT_DEPENDENCY() << "needs a network namespace of its own (run as root)"

// ---- web_search against a local search page (its address is fixed, so no guard applies) --------

llm::WebEnvironment search_at(const test::FakeHttpServer &server) {
    // Only the search address is replaced; the other members keep their defaults. The path has to
    // match the one the tests register on the server.
    llm::WebEnvironment env;
    env.search_url = server.url() + "/html/";
    return env;
}

TEST(WebSearch, SendsTheQueryAndAnswersTheResults) {
    test::FakeHttpServer server;
    std::string query;
    server.get("/html/", [&](const httplib::Request &req, httplib::Response &res) {
        // httplib hands over the decoded parameter, so comparing it with the original query tests
        // the encoding both ways.
        query = req.get_param_value("q");
        res.set_content("<a class=\"result__a\" href=\"https://a.test/\">A title</a>"
                        "<a class=\"result__snippet\">A snippet</a>",
                        "text/html; charset=utf-8");
    });
    // The query has blanks at both ends and an ampersand: an unescaped "&" would end the parameter
    // after "café", and trimming would lose the blanks.
    EXPECT_EQ(llm::web_search(" café & tea ", search_at(server)),
              "[1] A title\nA snippet\nhttps://a.test/\n\n");
    EXPECT_EQ(query, " café & tea ");
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(server.requests()[0].headers.find("User-Agent")->second,
              "Mozilla/5.0 (compatible; Lumora/1.0)");
    // Form encoding writes a blank as "+", so a real plus must become %2B; é turns into its two
    // UTF-8 bytes, %C3%A9.
    EXPECT_EQ(llm::form_value(" a+b/é"), "+a%2Bb%2F%C3%A9");
}

TEST(WebSearch, FailsOnAnotherStatusOrAPageWithoutResults) {
    test::FakeHttpServer server;
    // The handler reads this variable by reference, so changing it later changes the next answer.
    // 202 belongs to the 2xx range and still has to fail.
    int status = 202;
    server.get("/html/", [&](const httplib::Request &, httplib::Response &res) {
        res.status = status;
        res.set_content("<html>Are you a robot?</html>", "text/html");
    });
    EXPECT_EQ(test::error_of([&] { llm::web_search("q", search_at(server)); }),
              "search failed: DuckDuckGo returned HTTP 202 Accepted. This usually means the "
              "search was rate-limited or challenged as a bot. No results were retrieved — do "
              "not answer as though any were.");
    // With status 200 the same page passes the status check and fails at the parsing, which has a
    // message of its own.
    status = 200;
    EXPECT_EQ(test::error_of([&] { llm::web_search("q", search_at(server)); }),
              "search failed: no results could be parsed from DuckDuckGo's response, which "
              "usually means a bot challenge or a change to their markup. No results were "
              "retrieved — do not answer as though any were.");
    // A connection that fails outright is a third kind of error. Just the prefix is compared,
    // since the rest depends on the cause reported for the connection.
    llm::WebEnvironment env;
    env.search_url = "http://127.0.0.1:1/html/";
    EXPECT_EQ(
        test::error_of([&] { llm::web_search("q", env); }).rfind("search request failed: ", 0), 0u);
}

// ---- guarded fetches inside a private network
// ----------------------------------------------------

std::string article(std::size_t chars) {
    // The link text "Home" stands outside the article, so it shows whether a result was read as an
    // article or as raw text.
    return "<html><body><nav><a href=\"/\">Home</a></nav><article><p>" + std::string(chars, 'w') +
           "</p></article></body></html>";
}

TEST(WebFetch, FollowsFourRedirectsAndFailsAtTheFifth) {
    IN_PRIVATE_NETWORK({
        test::FakeHttpServer site(test::kPrivateNetworkHost);
        site.get(R"(/r/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
            // Page n redirects to n + 1 until page 5 answers. Starting at /r/1 takes four
            // redirects (2, 3, 4, 5) and succeeds; starting at /r/0 takes five and fails, although
            // the same final page lies at the end.
            const int n = std::stoi(req.matches[1]);
            if (n < 5)
                res.set_redirect("/r/" + std::to_string(n + 1), 302);
            else
                res.set_content(article(300), "text/html");
        });
        EXPECT_EQ(llm::web_fetch(site.url() + "/r/1"), std::string(300, 'w'));
        EXPECT_EQ(test::error_of([&] { llm::web_fetch(site.url() + "/r/0"); }),
                  "fetch failed: too many redirects");
    });
}

TEST(WebFetch, ARedirectToLoopbackIsAnsweredWithItsStatusAndNeverFollowed) {
    IN_PRIVATE_NETWORK({
        test::FakeHttpServer loopback;
        loopback.get("/secret", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("secret", "text/plain");
        });
        test::FakeHttpServer site(test::kPrivateNetworkHost);
        site.get("/away", [&](const httplib::Request &, httplib::Response &res) {
            // The loopback server shares the namespace, so it could be reached if the redirect
            // were followed. It is declared before site and therefore destroyed after it, which
            // keeps the reference held by this handler valid. The caller sees the 302 itself,
            // whereas asking for the loopback address directly gives the text of the guard.
            res.set_redirect(loopback.url() + "/secret", 302);
        });
        EXPECT_EQ(test::error_of([&] { llm::web_fetch(site.url() + "/away"); }), "HTTP 302 Found");
        EXPECT_EQ(test::error_of([&] { llm::fetch_remote_text(site.url() + "/away"); }),
                  "HTTP 302 Found");
        EXPECT_EQ(test::error_of([&] { llm::web_fetch(loopback.url() + "/secret"); }),
                  "blocked host: private/loopback address");
        EXPECT_EQ(loopback.count(), 0u);
    });
}

TEST(WebFetch, ReadsAny2xxPageAsArticleOrRawText) {
    IN_PRIVATE_NETWORK({
        test::FakeHttpServer site(test::kPrivateNetworkHost);
        site.get(R"(/a/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
            // 203 stands in for a success status other than 200, so a check for exactly 200 would
            // fail here.
            res.status = 203;
            // The number in the path sets the article length, which lets one handler serve both
            // sides of the 200 character limit.
            res.set_content(article(std::stoul(req.matches[1])), "text/html");
        });
        EXPECT_EQ(llm::web_fetch(site.url() + "/a/200"), std::string(200, 'w'));
        EXPECT_EQ(llm::web_fetch(site.url() + "/a/199"),
                  "[no article detected — raw page text, including navigation]\nHome\n" +
                      std::string(199, 'w'));
        const auto seen = site.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].headers.find("User-Agent")->second,
                  "Mozilla/5.0 (compatible; Lumora/1.0)");
        EXPECT_EQ(seen[0].headers.count("Cookie"), 0u);
    });
}

// A name the machine itself resolves to loopback, which the checked lookup answers with a public
// address first: the request is pinned to the address the guard approved and the connection is
// checked again, so the loopback server is never reached.
TEST(WebFetch, ANameThatChangesItsAnswerCannotReachLoopback) {
    IN_PRIVATE_NETWORK({
        test::FakeHttpServer loopback;
        loopback.get("/", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("secret", "text/plain");
        });
        std::atomic<int> lookups{0};
        llm::WebEnvironment env;
        env.resolve = [&](const std::string &, std::uint16_t) {
            // The post-increment gives the old value, so the first lookup alone gets the approved
            // address and a second one would get loopback. The test expects a count of exactly 1:
            // the address that was checked is the one used, and the name is not looked up again
            // for the connection.
            const bool first = lookups++ == 0;
            return llm::Resolution{
                {*llm::IpAddress::parse(first ? test::kPrivateNetworkHost : "127.0.0.1")}, {}};
        };
        const std::string url = "http://localhost:" + std::to_string(loopback.port()) + "/";
        const std::string error = test::error_of([&] { llm::web_fetch(url, env); });
        EXPECT_EQ(error.rfind("fetch failed: ", 0), 0u) << error;
        EXPECT_EQ(lookups.load(), 1);
        EXPECT_EQ(loopback.count(), 0u);
    });
}

TEST(FetchRemoteText, CutsDecodesAndReportsTheStatus) {
    IN_PRIVATE_NETWORK({
        test::FakeHttpServer site(test::kPrivateNetworkHost);
        std::string long_text;
        for (int i = 0; i < 6'000'000; ++i)
            long_text += "é";
        site.get("/long", [&](const httplib::Request &, httplib::Response &res) {
            // The text is 6,000,000 times é, or 12,000,000 bytes. The cut falls at 5,000,000
            // characters, which are 10,000,000 bytes, so the limit counts characters and does not
            // split one in the middle.
            res.set_content(long_text, "text/plain; charset=utf-8");
        });
        site.get("/latin", [](const httplib::Request &, httplib::Response &res) {
            // The byte E9 is é in Latin-1, but 80 is the euro sign only in windows-1252. The
            // expected "café €" shows that a page labelled ISO-8859-1 is decoded as windows-1252,
            // as browsers do.
            res.set_content(std::string("caf\xE9 \x80"), "text/html; charset=ISO-8859-1");
        });
        site.get("/html", [](const httplib::Request &, httplib::Response &res) {
            // Unlike web_fetch, fetch_remote_text hands back the source with its tags, even for an
            // HTML page.
            res.set_content("<p>kept as <b>source</b></p>", "text/html");
        });
        const std::string cut = llm::fetch_remote_text(site.url() + "/long");
        EXPECT_EQ(utf8::length(cut), 5'000'000u);
        EXPECT_EQ(cut.size(), 10'000'000u);
        EXPECT_TRUE(utf8::is_valid(cut));
        EXPECT_EQ(llm::fetch_remote_text(site.url() + "/latin"), "café €");
        EXPECT_EQ(llm::fetch_remote_text(site.url() + "/html"), "<p>kept as <b>source</b></p>");
        EXPECT_EQ(test::error_of([&] { llm::fetch_remote_text(site.url() + "/none"); }),
                  "HTTP 404 Not Found");
        EXPECT_EQ(test::error_of([&] { llm::fetch_remote_text("ftp://example.com/x"); }),
                  "blocked URL scheme: ftp");
    });
}

using RemoteTextCommand = test::CommandTest;

// The command answers the guard's text as its failure; no request leaves for a refused address.
TEST_F(RemoteTextCommand, AnswersTheGuardsRefusal) {
    // This server listens on loopback, so its own address is one of the refused cases and its
    // count reveals a request that got out.
    test::FakeHttpServer loopback;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file:///etc/hosts", "blocked URL scheme: file"},
        {loopback.url() + "/x", "blocked host: private/loopback address"},
        {"http://192.168.1.1/", "blocked host: private/loopback address"},
    };
    for (const auto &[url, text] : cases) {
        const auto o = call("fetch_remote_text", nlohmann::json{{"url", url}});
        EXPECT_FALSE(o.ok) << url;
        EXPECT_EQ(o.value, text) << url;
    }
    // A number where a string is expected has to fail as well; the wording of that error is left
    // open.
    EXPECT_FALSE(call("fetch_remote_text", nlohmann::json{{"url", 5}}).ok);
    EXPECT_EQ(loopback.count(), 0u);
}

} // namespace
} // namespace lumora
