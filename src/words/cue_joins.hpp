#pragma once
// Whether a tag between two runs of letters stood inside one word ("un<i>believ</i>able") or
// between two ("He said<i>no</i>"): the dictionary decides, and the cue reader takes the answer
// through its join ruling (srt::register_join_ruling), so cards, word lists, coverage, both
// dictation checks and search read one text. Safe from any thread.
#include <string_view>

#include "subtitles/cue_markup.hpp"

namespace lumora::vocabulary::cue_joins {

// Whether a lower-case text is a word of the dictionary: an entry, or a form the lemmatizer takes
// to one ("said", "cats").
using IsWord = std::function<bool(std::string_view)>;

// Rules on the joins of one cue. Within a run of letters (and apostrophes inside them) a tag
// stood in, the run is one word when it is a word whole; else from left to right a piece joins
// the word before it where the joined form is a word or either is not, and stands apart where
// both are words and the joined form is not. A piece with an apostrophe is a word when it is a
// word with a contraction's ending ("I'm", "don't"). Karaoke syllables always join. A joined form
// is also a word when `is_joined_word` says so (the frequency table knows "cannot" and
// "yourselves", which the dictionary lists by no form).
void rule(srt::PlainCue &cue, const IsWord &is_word, const IsWord &is_joined_word = {});

// The ruling for a study language: the dictionary's for English (the language it holds); every
// join stays for any other language, and when the dictionary cannot be read.
void rule_in(std::string_view language, srt::PlainCue &cue);

// Registers rule_in as the cue reader's ruling.
void register_ruling();

} // namespace lumora::vocabulary::cue_joins
