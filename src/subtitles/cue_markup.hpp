#pragma once
// The words of a cue without its styling. Subtitle files carry SRT styling tags (<i>, <b>, <u>,
// <s>, <font ...>, their closing forms) and override blocks ({\an8}, {\i1}); the stored cue keeps
// them for the interface to show, and everything that reads a cue for its words (extraction,
// coverage, cards, the dictation check, the diversity figures) reads this text instead.
#include <string>
#include <string_view>

namespace lumora::srt {

// The text with every styling tag and override block removed. Where a removed tag stood between
// a word and the next word ("said<i>no</i>", "Yes.<i>No</i>") one space is left, so the two stay
// two words; the typographic hyphens U+2010 and U+2011 are written as "-". Nothing else changes.
// A "<" that opens no styling tag ("a < b", "<3") and a "{" not followed by "\" stay; a tag or
// block never closed stays too.
std::string cue_plain_text(std::string_view text);

} // namespace lumora::srt
