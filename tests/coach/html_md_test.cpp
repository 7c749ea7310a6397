/*
 * Feeds HTML fragments to html_to_markdown and compares the complete Markdown text, so blank lines
 * and trimming count as much as the markers. The table covers the converter as a whole, the next
 * test takes the blank-line step of its MdCtx alone, and the last sends a note through the
 * registered command to show that the result arrives unaltered.
 */
#include "coach/html_md.hpp"

#include <gtest/gtest.h>

#include "support/command_fixture.hpp"

namespace lumora::html_md {
namespace {

TEST(HtmlToMarkdown, Conversions) {
    // Broken markup must still convert: a stray end tag vanishes, while an unclosed bold keeps its
    // opening marker. Numbering ignores the start attribute, and each nested list counts for
    // itself: the outer list gives 1 and 2, the inner one 1, then the outer resumes at 3. Text
    // entities are decoded once, so "&amp;lt;" ends as "&lt;", not "<".
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},
        {"  \n \t ", ""},
        {"<p>One</p><p>Two</p>", "One\n\nTwo"},
        {"<b>a <strong>b</strong> c</b>", "**a b c**"},
        {"<i>x</i> <em>y</em>", "*x* *y*"},
        {"</b>plain", "plain"},
        {"<b>open", "**open"},
        {"<ul><li>a</li><li>b<ol><li>x</li><li>y</li></ol></li></ul>",
         "- a\n- b\n\n  1. x\n  2. y"},
        {"<ol start=\"5\"><li>a</li><li>b<ol><li>c</li></ol></li><li>d</li></ol>",
         "1. a\n2. b\n\n  1. c\n\n3. d"},
        {"<p>Intro</p><h2>Title</h2><p>Body</p>", "Intro\n\n## Title\n\nBody"},
        {"<H2 class=\"x\">Title</H2>", "## Title"},
        {"<pre>  a\n    b <code>c</code></pre>", "```\n  a\n    b c\n```"},
        {"use <code>x &lt; y</code>", "use `x < y`"},
        {"a  \n  b", "a b"},
        {"&amp;lt; &quot;q&quot; &#39;s&apos; a&nbsp;b &copy;", "&lt; \"q\" 's' a b &copy;"},
        {"<figure data-type=\"audio-node\" data-file-path=\"rec_1.wav\"><audio src=\"x\"></audio>"
         "<figure></figure></figure><p>after</p>",
         "> [Voice Recording: rec_1.wav]\nafter"},
        {"<figure data-type='audio-node' data-file-path='a&amp;b.wav'></figure>",
         "> [Voice Recording: a&amp;b.wav]"},
        {"<figure data-type=\"audio-node\"></figure>", "> [Voice Recording]"},
        {"<figure data-type=\"audio-node\" data-file-path=\"\"></figure>", "> [Voice Recording]"},
        {"<figure class=\"pic\"><b>caption</b></figure>", "**caption**"},
        {"See <a href=\"https://example.org\">the page</a>.", "See the page."},
        {"before <b>never closed", "before **never closed"},
        {"text <span unclosed and more", "text"},
        {"a<br>b<br/>c", "a\nb\nc"},
        {"<blockquote>quoted</blockquote>after", "> quoted\n\nafter"},
        {"one<hr>two", "one\n\n---\n\ntwo"},
        {"<ul><li><p>para</p></li><li>next</li></ul>", "- para\n\n- next"},
        {"<style>p{}</style><script>x()</script>", "p{}x()"},
    };
    for (const auto &[html, md] : cases)
        EXPECT_EQ(html_to_markdown(html), md) << html;
}

TEST(HtmlToMarkdown, BlankLinePrimitive) {
    MdCtx ctx;
    // Empty output gets both newlines too; the helper makes no exception for the start of the
    // text.
    ctx.ensure_blank();
    EXPECT_EQ(ctx.out, "\n\n");
    ctx.out = "a";
    ctx.ensure_blank();
    // The second call adds nothing, since the text already ends in a blank line. One existing
    // newline is likewise topped up, not doubled.
    ctx.ensure_blank();
    EXPECT_EQ(ctx.out, "a\n\n");
    ctx.out = "a\n";
    ctx.ensure_blank();
    EXPECT_EQ(ctx.out, "a\n\n");
}

using StudyNoteCommand = test::CommandTest;

TEST_F(StudyNoteCommand, AnswersTheConversionUnchanged) {
    EXPECT_EQ(ok("study_note_html_to_markdown", {{"html", "<h1>Note</h1><p>a &amp; b</p>"}}),
              "# Note\n\na & b");
}

} // namespace
} // namespace lumora::html_md
