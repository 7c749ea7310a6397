/*
 * Pins the exact text that HTML becomes for the coach: plain stripping of tags, extraction of a
 * readable article with raw page text as the fallback, and a numbered list made from a search
 * result page. The inputs are built in memory, so no request is sent. extract_readable answers one
 * of two types, Article or Raw, and render_fetch_result turns either into the final string,
 * putting a notice before raw text. The expected strings include odd but settled results, so a
 * change in the stripping rules shows up here first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "coach/web_text.hpp"

namespace lumora {
namespace {

TEST(StripHtml, KeepsItsQuirks) {
    // Pairs of input and exact output. "&amp;lt;" ends as "<" because the entity is decoded twice
    // over: first to "&lt;", then to "<". A break counts as a newline when written "<br />" but
    // not as "<br/>", and a tag that is not closed swallows the rest of the text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>a</p><p>b</p>", "a\n\nb"},
        {"x<script>var a = '<b>';</script>y", "xy"},
        {"<style>p { color: red }</style>text", "text"},
        {"a<br/>b", "ab"},
        {"a<br />b", "a\nb"},
        {"&amp;lt;", "<"},
        {"&quot;q&quot; &#39;s&#39; a&nbsp;b &gt;", "\"q\" 's' a b >"},
        {"a\n\n\n\nb", "a\n\nb"},
        {"a\r\n  \r\n\r\n b  ", "a\n\nb"},
        {"kept <never closed", "kept"},
        {"<p>1 > 0</p>", "1\n0"},
        {"<LI>one</LI><li>two", "one\ntwo"},
        {"<h1>T</h1><h2>U</h2>", "T\nU"},
        {"<DIV class=\"x\">a</div>b", "a\nb"},
        {"", ""},
    };
    for (const auto &[html, text] : cases)
        EXPECT_EQ(llm::strip_html(html), text) << html;
}

// The length of the paragraph is the one thing that varies, so a caller can sit exactly on the
// article limit. The two links give raw text something that an article must not contain.
std::string article_page(std::size_t chars) {
    return "<html><body><nav><a href=\"/\">Home</a> <a href=\"/about\">About</a></nav>"
           "<article><p>" +
           std::string(chars, 'x') + "</p></article></body></html>";
}

TEST(ExtractReadable, TakesAnArticleOfAtLeast200Characters) {
    const auto at = llm::extract_readable(article_page(200), "http://site.test/");
    ASSERT_TRUE(std::holds_alternative<llm::Article>(at));
    EXPECT_EQ(std::get<llm::Article>(at).text, std::string(200, 'x'));
    EXPECT_EQ(llm::render_fetch_result(at), std::string(200, 'x'));

    // One character below the limit the whole page comes back, so the link texts "Home About"
    // precede the paragraph.
    const auto below = llm::extract_readable(article_page(199), "http://site.test/");
    ASSERT_TRUE(std::holds_alternative<llm::Raw>(below));
    EXPECT_EQ(llm::render_fetch_result(below),
              "[no article detected — raw page text, including navigation]\nHome About\n" +
                  std::string(199, 'x'));
}

TEST(ExtractReadable, KeepsTheMainTextAndLeavesTheChromeOut) {
    std::string body;
    // A paragraph is 101 characters long, so the six together are well over the 200 an article
    // needs.
    for (int i = 0; i < 6; ++i)
        body += "<p>Paragraph " + std::to_string(i) +
                " of the story, with commas, clauses, and enough words to count as prose for a "
                "reader view.</p>";
    // The sidebar has commas and a paragraph of its own, so it resembles prose and has to lose
    // against the main block.
    const std::string page =
        "<html><head><title>T</title><script>track()</script></head><body>"
        "<div class=\"sidebar\"><p>Related: other stories, more links, and, more, noise here "
        "too.</p></div><div id=\"main-content\">" +
        body + "</div><footer>Copyright</footer></body></html>";
    const auto got = llm::extract_readable(page, "http://site.test/a");
    ASSERT_TRUE(std::holds_alternative<llm::Article>(got));
    const std::string &text = std::get<llm::Article>(got).text;
    EXPECT_NE(text.find("Paragraph 0 of the story"), std::string::npos);
    EXPECT_NE(text.find("Paragraph 5 of the story"), std::string::npos);
    EXPECT_EQ(text.find("Related"), std::string::npos);
    EXPECT_EQ(text.find("Copyright"), std::string::npos);
    EXPECT_EQ(text.find("track()"), std::string::npos);
}

// An empty snippet leaves out the snippet link altogether instead of writing an empty one. Title
// and href go in unescaped, so callers pass entities themselves.
std::string result(const std::string &title, const std::string &href, const std::string &snippet) {
    std::string out = "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" +
                      href + "\">" + title + "</a></h2>";
    if (!snippet.empty())
        out += "<a class=\"result__snippet\" href=\"" + href + "\">" + snippet + "</a>";
    return out + "</div>";
}

TEST(ParseDdgResults, NumbersEightTitledResultsWithoutGaps) {
    std::string page = "<html><body>";
    // Result 2 has no title and must use up no number: the eight kept are 1 and 3 to 9, so "Title
    // 3" is listed as [2] and "Title 9" as [8].
    for (int i = 1; i <= 12; ++i)
        page += result(i == 2 ? "" : "Title " + std::to_string(i),
                       "//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2F" + std::to_string(i) +
                           "&amp;rut=x",
                       "Snippet <b>" + std::to_string(i) + "</b>");
    const auto text = llm::parse_ddg_results(page + "</body></html>");
    ASSERT_TRUE(text);
    std::string expected;
    int n = 0;
    for (int i = 1; i <= 12 && n < 8; ++i) {
        if (i == 2)
            continue;
        ++n;
        expected += "[" + std::to_string(n) + "] Title " + std::to_string(i) + "\nSnippet " +
                    std::to_string(i) + "\nhttps://example.com/" + std::to_string(i) +
                    "&amp;rut=x\n\n";
    }
    EXPECT_EQ(*text, expected);
}

TEST(ParseDdgResults, ReadsLinksAndBorrowsTheNextSnippet) {
    // The first link carries its target in uddg: %C3%9F decodes to ß and %3D to =, but the plus in
    // "a+b" stays a plus. The second has no uddg and is answered as written, entity included.
    const std::string page =
        result("Straße", "/l/?uddg=https%3A%2F%2Fexample.de%2Fstra%C3%9Fe%3Fq%3Da+b", "") +
        result("Second", "https://plain.test/?a=1&amp;b=2", "the second snippet");
    EXPECT_EQ(llm::parse_ddg_results(page),
              "[1] Straße\nthe second snippet\nhttps://example.de/straße?q=a+b\n\n"
              "[2] Second\nthe second snippet\nhttps://plain.test/?a=1&amp;b=2\n\n");
}

TEST(ParseDdgResults, NoTitledResultIsNone) {
    EXPECT_FALSE(llm::parse_ddg_results("<html><body>Please verify you are human</body></html>"));
    EXPECT_FALSE(llm::parse_ddg_results(result("", "https://a.test/", "s") +
                                        result("  ", "https://b.test/", "s")));
    // The input begins inside a start tag: text is taken from the first ">" up to "</a>", with
    // inner tags dropped. Without that ">" or with another closing tag there is no answer.
    EXPECT_EQ(llm::text_of_enclosing_tag("class=\"x\">A <b>bold</b> title</a> rest"),
              "A bold title");
    EXPECT_FALSE(llm::text_of_enclosing_tag("no end of the start tag"));
    EXPECT_FALSE(llm::text_of_enclosing_tag("x\">never closed</b>"));
}

} // namespace
} // namespace lumora
