#include "speech/voice_input.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace lumora::voice_input {

namespace {

constexpr std::pair<char, char> kPairs[] = {{'[', ']'}, {'(', ')'}, {'*', '*'}};

// One annotation at the start: the first pair whose opener begins the text and whose closer
// follows it.
bool strip_leading(std::string &t) {
    for (auto [open, close] : kPairs) {
        if (t.empty() || t.front() != open)
            continue;
        auto end = t.find(close, 1);
        if (end == std::string::npos)
            continue;
        t.erase(0, end + 1);
        t = std::string(utf8::trim(t));
        return true;
    }
    return false;
}

// One annotation at the end: the first pair whose closer ends the text with an opener before it.
bool strip_trailing(std::string &t) {
    for (auto [open, close] : kPairs) {
        if (t.size() < 2 || t.back() != close)
            continue;
        auto begin = t.rfind(open, t.size() - 2);
        if (begin == std::string::npos)
            continue;
        t.erase(begin);
        t = std::string(utf8::trim(t));
        return true;
    }
    return false;
}

} // namespace

std::string clean_voice_input(std::string_view text) {
    std::string t;
    bool in_space = false;
    for (char32_t cp : utf8::code_points(text)) {
        if (utf8::is_white_space(cp)) {
            in_space = true;
            continue;
        }
        if (in_space && !t.empty())
            t.push_back(' ');
        in_space = false;
        utf8::append(t, cp);
    }
    for (bool changed = true; changed;) {
        t = std::string(utf8::trim(t));
        // Both ends in one pass: the leading removal first, then the trailing one.
        const bool leading = strip_leading(t);
        const bool trailing = strip_trailing(t);
        changed = leading || trailing;
    }
    return t;
}

} // namespace lumora::voice_input
