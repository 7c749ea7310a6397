// A cue's words without its markup, as the readers of words and the dictation check take them.
#include <gtest/gtest.h>

#include "progress/dictation/score.hpp"
#include "subtitles/cue_markup.hpp"
#include "words/nlp.hpp"

namespace lumora::srt {
namespace {

using Tokens = std::vector<std::string>;

TEST(CueMarkup, MarkupGoesTextStays) {
    const struct {
        const char *text, *plain;
        Tokens tokens;     // the word list's tokens of the plain text
        const char *typed; // a dictation typed right: scores 100
    } cases[] = {
        {R"(<i>Well,</i> {\an8}I <font color="#ff0">know</font>.)",
         "Well, I know.",
         {"Well", "I", "know"},
         "well I know"},
        {"<B>Loud</B> <u>and</u> <s>clear</s>", "Loud and clear", {"Loud", "and", "clear"}, ""},
        {"<i>Dashwood</i>\n<I>again</I>", "Dashwood\nagain", {"Dashwood", "again"}, ""},
        {R"({\i1}{\pos(10,20)}Up)", "Up", {"Up"}, ""},
        // A tag inside a word leaves it whole.
        {"It is un<i>believ</i>able.", "It is unbelievable.", Tokens{"It", "is", "unbelievable"},
         "It is unbelievable."},
        {"<b>H</b>ello", "Hello", {"Hello"}, "hello"},
        {R"({\k20}Hel{\k35}lo {\kf40}world)", "Hello world", {"Hello", "world"}, "hello world"},
        // Between two words letters cannot tell it from one inside a word: the words join, and a
        // dictation split there is right too.
        {"He said<i>no</i>", "He saidno", {"He", "saidno"}, "He said no"},
        {"said</i><b>no", "saidno", {"saidno"}, "saidno"},
        {"It is un<i>believ</i>able.",
         "It is unbelievable.",
         {"It", "is", "unbelievable"},
         "It is un believable"},
        // After punctuation a tag leaves one space; an apostrophe or bracket keeps the word on.
        {"Yes.<i>No</i>{\\i1}maybe", "Yes. Nomaybe", {"Yes", "Nomaybe"}, "yes no maybe"},
        {"<i>Hello</i>, (<b>world</b>) l'<i>homme</i>",
         "Hello, (world) l'homme",
         {"Hello", "world", "l'homme"},
         "hello world l'homme"},
        // Every kind of tag goes; <br> and \N are line breaks.
        {R"(<span style="color:red">Look</span> out<br>now)", "Look out\nnow",
         Tokens{"Look", "out", "now"}, "look out now"},
        {"<v Ann>Ask <c.yellow>John</c></v>", "Ask John", {"Ask", "John"}, "ask john"},
        {"<00:00:27.500>Time <00:28.000>flies", "Time flies", {"Time", "flies"}, "time flies"},
        {"<lang en><ruby>Up<rt>up</rt></ruby></lang><br/>go",
         "Upup\ngo",
         {"Upup", "go"},
         "up up go"},
        {R"(First\Nsecond\hthird)",
         "First\nsecond third",
         {"First", "second", "third"},
         "first second third"},
        // Entities are decoded, and what they decode to is text.
        {"Tom &amp; Jerry&nbsp;&#233;t&#xE9; &lt;i&gt;", "Tom & Jerry \u00e9t\u00e9 <i>",
         Tokens{"Tom", "Jerry", "\u00e9t\u00e9", "i"}, "tom jerry \u00e9t\u00e9 i"},
        {"&bogus; &#xD800; &amp", "&bogus; &#xD800; &amp", {"bogus", "xD800", "amp"}, ""},
        // Every name of HTML's list, one character or two.
        {"Caf&eacute; cr&Egrave;me &hearts; &NotEqualTilde; &CounterClockwiseContourIntegral;",
         "Caf\u00e9 cr\u00c8me \u2665 \u2242\u0338 \u2233", Tokens{"Caf\u00e9", "cr\u00c8me"},
         "caf\u00e9 cr\u00e8me"},
        {"a&NonBreakingSpace;b&shy;c", "a bc", {"a", "bc"}, "a bc"},
        // Typographic hyphens read as "-".
        {"well\u2010known, self\u2011made",
         "well-known, self-made",
         {"well-known", "self-made"},
         "well known self made"},
        // Not markup: comparisons, hearts, braces without a backslash.
        {"a < b and c > d", "a < b and c > d", {"a", "b", "and", "c", "d"}, "a b and c d"},
        {"I <3 you", "I <3 you", {"I", "you"}, ""},
        // Only the tags subtitle files write are markup; other names in brackets are text.
        {"<<Bonjour>>", "<<Bonjour>>", {"Bonjour"}, "bonjour"},
        {"Press <Enter> now", "Press <Enter> now", {"Press", "Enter", "now"}, "press enter now"},
        {"if x<y and y>z then",
         "if x<y and y>z then",
         {"if", "x<y", "and", "y>z", "then"},
         "if x<y and y>z then"},
        {"{note} here", "{note} here", {"note", "here"}, "note here"},
        // Never closed: left as typed.
        {"<i unfinished", "<i unfinished", {"i", "unfinished"}, ""},
        {R"({\an8 never closed)", R"({\an8 never closed)", {"an8", "never", "closed"}, ""},
        {"", "", {}, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cue_plain_text(c.text), c.plain) << c.text;
        EXPECT_EQ(vocabulary::nlp::tokenize_surface(cue_plain_text(c.text)), c.tokens) << c.text;
        if (*c.typed)
            EXPECT_EQ(dictation::dictation_accuracy(dictation::score_dictation(c.text, c.typed)),
                      100.0f)
                << c.text << " / " << c.typed;
    }
    // A split only where a tag stood: "unbel ievable" is two wrong words.
    EXPECT_LT(dictation::dictation_accuracy(
                  dictation::score_dictation("un<i>believ</i>able", "unbel ievable")),
              100.0f);
    EXPECT_EQ(cue_plain_parts("a<b>b</b>c d").joins, (std::vector<std::size_t>{1, 2}));
}

} // namespace
} // namespace lumora::srt
