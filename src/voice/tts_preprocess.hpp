#pragma once
// Text cleaned before a voice reads it: reasoning blocks, Markdown marks, stage directions
// between asterisks, emoji, typographic quotes and dashes, doubled punctuation. For the local and
// system voices (`prepare_for_tts`); the cloud voice's own cleaning is `cartesia::normalize`.
// Every function is pure and may run on any thread.
#include <string>
#include <string_view>

namespace lumora::pcre {
class Regex;
}

namespace lumora::tts_preprocess {

// The text for the local and system voices; may be empty (callers then speak the text as given).
std::string prepare_for_tts(std::string_view text);
// The text without the emoji filter's characters: U+1F000..U+1FFFF, U+2600..U+27BF,
// U+2B50..U+2B55 and U+FE00..U+FEFF (variation selectors and the byte-order mark).
std::string remove_emojis(std::string_view text);
bool is_filtered_emoji(char32_t c);
// "\*([^*\n]{1,40})\*" and "[ \t]{2,}", compiled once per process.
const pcre::Regex &asterisk_re();
const pcre::Regex &multi_space_re();

} // namespace lumora::tts_preprocess

namespace lumora::voice_chat {

// The text without its complete "<think>".."</think>" blocks (what follows each loses its
// leading white space), trimmed; an unclosed block, or a closing tag first, stays.
std::string strip_thinking(std::string_view text);

} // namespace lumora::voice_chat
