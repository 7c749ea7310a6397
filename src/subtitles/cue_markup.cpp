#include "subtitles/cue_markup.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "base/word_span.hpp"

namespace lumora::srt {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the styling tag at text[0] ('<'), or 0 when none starts there.
std::size_t tag_length(std::string_view text) {
    static constexpr std::array<std::string_view, 5> kNames{"i", "b", "u", "s", "font"};
    const std::size_t close = text.find('>');
    if (close == std::string_view::npos)
        return 0;
    std::size_t i = 1;
    if (i < close && text[i] == '/')
        ++i;
    std::size_t name_end = i;
    while (name_end < close && lower(text[name_end]) >= 'a' && lower(text[name_end]) <= 'z')
        ++name_end;
    std::string name;
    for (std::size_t k = i; k < name_end; ++k)
        name += lower(text[k]);
    bool known = false;
    for (auto n : kNames)
        known = known || n == name;
    // After the name only the tag's end or its attributes ("<font color=...>") may follow.
    if (!known || (name_end < close && text[name_end] != ' ' && text[name_end] != '\t'))
        return 0;
    if (text.find('<', 1) < close) // "a <b c <i>" : the first "<" is text
        return 0;
    return close + 1;
}

// The first character of a non-empty text, and the last one.
char32_t first_char(std::string_view text) {
    const std::u32string cps =
        utf8::code_points(text.substr(0, std::min<std::size_t>(4, text.size())));
    return cps.empty() ? U'\0' : cps.front();
}

char32_t last_char(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    const std::u32string cps = utf8::code_points(text.substr(start));
    return cps.empty() ? U'\0' : cps.back();
}

// Whether a character can end a word or a clause that the next word must stay apart from. An
// apostrophe ("l'<i>homme</i>") or an opening bracket keeps the next word against it.
bool ends_a_word(char32_t c) {
    static constexpr std::u32string_view kMarks = U".,;:!?\u2026";
    return word_span::is_word_char(c) || kMarks.find(c) != std::u32string_view::npos;
}

} // namespace

std::string cue_plain_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool after_tag = false;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
            if (const auto n = tag_length(text.substr(i)); n > 0) {
                i += n;
                after_tag = true;
                continue;
            }
        } else if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '\\') {
            if (const auto close = text.find('}', i); close != std::string_view::npos) {
                i = close + 1;
                after_tag = true;
                continue;
            }
        }
        if (after_tag && !out.empty() && word_span::is_word_char(first_char(text.substr(i))) &&
            ends_a_word(last_char(out)))
            out += ' ';
        after_tag = false;
        out += text[i++];
    }
    return word_span::fold_hyphens(out);
}

} // namespace lumora::srt
