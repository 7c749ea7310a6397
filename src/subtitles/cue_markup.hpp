#pragma once
// The words of a cue without its markup. Subtitle files carry tags (<i>, <b>, <font ...>,
// <span style=...>, <br>, voice and class tags such as <v Ann> and <c.yellow>, time tags such as
// <00:00:27.500>), override blocks ({\an8}, karaoke {\k20}), the line break \N and HTML entities
// (&amp;, &nbsp;, &#233;); the stored cue keeps them for the interface to show, and everything
// that reads a cue for its words (extraction, coverage, cards, the dictation check, the diversity
// figures) reads this text instead, one cue at a time.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::srt {

// A cue's plain text, and where a removed tag or block stood between two characters it now joins:
// byte offsets into `text`, ascending, each the offset of the character after the tag.
struct PlainCue {
    std::string text;
    std::vector<std::size_t> joins;
};

// The text with every tag and override block removed and entities decoded. A tag with no white
// space on either side joins what stands beside it ("un<i>believ</i>able" is "unbelievable",
// karaoke syllables make one word); after the punctuation that ends a word or a clause
// ("Yes.<i>No</i>") one space is left. <br> and \N read as a line break, \h and &nbsp; as a space,
// the typographic hyphens U+2010 and U+2011 as "-". A "<" that opens no tag ("a < b", "<3"), a "{"
// not followed by "\", an unknown or malformed entity and a tag or block never closed stay as
// typed. Letters alone cannot tell a tag inside a word from one between two words
// ("He said<i>no</i>"): readers that can accept either split do so at `joins`.
PlainCue cue_plain_parts(std::string_view text);
// Only the text of cue_plain_parts.
std::string cue_plain_text(std::string_view text);

} // namespace lumora::srt
