#include "subtitles/cue_markup.hpp"

#include <array>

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

} // namespace

std::string cue_plain_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
            if (const auto n = tag_length(text.substr(i)); n > 0) {
                i += n;
                continue;
            }
        } else if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '\\') {
            if (const auto close = text.find('}', i); close != std::string_view::npos) {
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

} // namespace lumora::srt
