#pragma once
// The words of a cue without its markup. Subtitle files carry styling tags (<i>, <b>, <u>, <s>,
// <font ...>, <span style=...>, voice, class and language tags such as <v Ann>, <c.yellow> and
// <lang en>, <ruby> and <rt>, <br>, time tags such as <00:00:27.500>), override blocks ({\an8},
// karaoke {\k20}), the line break \N and HTML entities (&amp;, &eacute;, &#233;); the stored cue
// keeps them for the interface to show, and everything that reads a cue for its words
// (extraction, coverage, cards, the dictation checks, search results, the diversity figures)
// reads `cue_words` instead, one cue at a time.
//
// Where a tag stood between two runs of letters ("He said<i>no</i>", "un<i>believ</i>able") the
// letters alone cannot tell one word from two. The word layer, which has the dictionary, rules on
// it: it registers its ruling here at start-up (`register_join_ruling`), and every reader takes
// the one answer through `cue_words`. Safe from any thread once the ruling is registered.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::srt {

// A cue's plain text, and where a removed tag or block stood between two characters: byte
// offsets into `text`, ascending.
struct PlainCue {
    std::string text;
    // Tags between two characters that now touch: the offset of the character after the tag.
    std::vector<std::size_t> joins;
    // The joins that karaoke timing blocks ({\k20}, {\kf40}) made: syllables of one word, never
    // a border between two.
    std::vector<std::size_t> syllables;
    // Where the ruling kept two words apart: the offset of the space it put where the tag stood.
    std::vector<std::size_t> spaces;
};

// The text with every tag and override block removed and entities decoded. A tag with no white
// space on either side joins what stands beside it (recorded in `joins`); after the punctuation
// that ends a word or a clause ("Yes.<i>No</i>") one space is left. <br> and \N read as a line
// break, \h, &nbsp; and U+00A0 as a space, &shy; as nothing, the typographic hyphens U+2010 and
// U+2011 as "-". Only the tags above are markup: other text in angle brackets ("<<Bonjour>>",
// "<Enter>", "x<y and y>z", "<3") stays as typed, as do a "{" not followed by "\", an unknown or
// malformed entity and a tag or block never closed. No ruling is applied.
PlainCue cue_plain_parts(std::string_view text);
// Only the text of cue_plain_parts.
std::string cue_plain_text(std::string_view text);

// The word layer's ruling on the joins of a cue read in a study language (a code of the table of
// study languages): it may turn joins into spaces, moving the offsets that follow, and records
// each in `spaces`.
using JoinRuling = std::function<void(std::string_view language, PlainCue &cue)>;
// Replaces the ruling; an empty one leaves every join joined.
void register_join_ruling(JoinRuling ruling);

// The cue's words as every reader takes them: cue_plain_parts, then the ruling.
PlainCue cue_words(std::string_view text, std::string_view language);
std::string cue_words_text(std::string_view text, std::string_view language);

// The sound annotations of a plain text, as byte ranges [first, second): text in square
// brackets or parentheses on one line ("[Music]", "(laughs)", "[door slams]"), and music notes
// (U+2669 to U+266F). Subtitles for the hard of hearing write them; nobody says them.
std::vector<std::pair<std::size_t, std::size_t>> sound_annotations(std::string_view text);
// The text with each annotation replaced by one space: what is said.
std::string without_annotations(std::string_view text);

} // namespace lumora::srt
