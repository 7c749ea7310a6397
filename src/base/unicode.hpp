#pragma once
// Unicode character properties, case mapping and word boundaries from ICU, for code that compares
// the learner's words: the same answers in every locale, whatever the system's settings.
// White_Space is utf8::is_white_space (a fixed table that agrees with ICU's property).
#include <string>
#include <string_view>
#include <vector>

namespace lumora::unicode {

// The Alphabetic property.
bool is_alphabetic(char32_t cp);
// General category N: decimal digits, letter numbers and other numbers.
bool is_numeric(char32_t cp);
bool is_alphanumeric(char32_t cp);
// The Uppercase and Lowercase properties.
bool is_upper(char32_t cp);
bool is_lower(char32_t cp);
// The character without its accents, lower-cased by the simple mapping: the first character of
// its canonical decomposition ("ç" gives "c", "Å" gives "a"), else the character itself.
char32_t plain_lower(char32_t cp);

// The full lower-case mapping of the root locale: one character may become several, and a capital
// sigma that ends a word becomes the final form. Ill-formed UTF-8 is passed through.
std::string to_lower(std::string_view text);

// The text cut at the word boundaries of Unicode Standard Annex #29, every piece kept (words,
// spaces and punctuation alike) and in order; the pieces join back into the text.
std::vector<std::string_view> word_segments(std::string_view text);

// word_segments() by the annex's default rules alone, without ICU's dictionaries: ideographs and
// hiragana break one by one instead of into dictionary words (which vary with ICU's data), Thai
// and similar scripts stay whole runs of letters.
std::vector<std::string_view> default_word_segments(std::string_view text);

} // namespace lumora::unicode
