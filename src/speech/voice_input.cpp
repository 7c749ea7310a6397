#include "speech/voice_input.hpp"

#include "base/utf8.hpp"

namespace lumora::voice_input {

namespace {

// Removes one annotation opened by `open` at the start or closed by `close` at the end.
bool strip_once(std::string &t, char open, char close) {
    if (t.size() >= 2 && t.front() == open) {
        auto end = t.find(close, 1);
        if (end != std::string::npos) {
            t.erase(0, end + 1);
            return true;
        }
    }
    if (t.size() >= 2 && t.back() == close) {
        auto begin = t.rfind(open, t.size() - 2);
        if (begin != std::string::npos) {
            t.erase(begin);
            return true;
        }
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
        changed = strip_once(t, '[', ']') || strip_once(t, '(', ')') || strip_once(t, '*', '*');
    }
    return t;
}

} // namespace lumora::voice_input
