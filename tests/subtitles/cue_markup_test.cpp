// A cue's words without its styling tags and override blocks.
#include <gtest/gtest.h>

#include "subtitles/cue_markup.hpp"

namespace lumora::srt {
namespace {

TEST(CueMarkup, StylingGoesTextStays) {
    const struct {
        const char *text, *plain;
    } cases[] = {
        {R"(<i>Well,</i> {\an8}I <font color="#ff0">know</font>.)", "Well, I know."},
        {"<B>Loud</B> <u>and</u> <s>clear</s>", "Loud and clear"},
        {"<i>Dashwood</i>\n<I>again</I>", "Dashwood\nagain"},
        {R"({\i1}{\pos(10,20)}Up)", "Up"},
        // A tag between two words leaves them two words; against punctuation, or an apostrophe
        // or bracket before it, it leaves nothing.
        {"He said<i>no</i>", "He said no"},
        {"Yes.<i>No</i>{\\i1}maybe", "Yes. No maybe"},
        {"<i>Hello</i>, (<b>world</b>) l'<i>homme</i>", "Hello, (world) l'homme"},
        {"said</i><b>no", "said no"},
        // Typographic hyphens read as "-".
        {"well\u2010known, self\u2011made", "well-known, self-made"},
        // Not styling: comparisons, hearts, other tags, braces without a backslash.
        {"a < b and c > d", "a < b and c > d"},
        {"I <3 you", "I <3 you"},
        {"<br>line", "<br>line"},
        {"{note} here", "{note} here"},
        // Never closed: left as typed.
        {"<i unfinished", "<i unfinished"},
        {R"({\an8 never closed)", R"({\an8 never closed)"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cue_plain_text(c.text), c.plain) << c.text;
}

} // namespace
} // namespace lumora::srt
