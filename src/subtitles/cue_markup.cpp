#include "subtitles/cue_markup.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.hpp"
#include "base/word_span.hpp"

namespace lumora::srt {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_letter(char c) { return lower(c) >= 'a' && lower(c) <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Tag { None, Styling, LineBreak };

struct TagAt {
    Tag kind = Tag::None;
    std::size_t length = 0;
};

// The markup tag at text[0] ('<'): an element name of letters (digits after the first: <h1>),
// opening or closing, then its end, classes (<c.yellow>), a "/" (<br/>) or white space and
// attributes or a voice's name (<span style="...">, <v Ann>); or a time tag (<00:00:27.500>).
// Anything else ("a < b", "<3", "a <b c <i>") is text.
TagAt tag_at(std::string_view text) {
    const std::size_t close = text.find('>');
    if (close == std::string_view::npos || text.find('<', 1) < close)
        return {};
    const std::string_view inside = text.substr(1, close - 1);
    if (!inside.empty() && is_digit(inside.front())) {
        const bool timed = inside.find(':') != std::string_view::npos &&
                           std::all_of(inside.begin(), inside.end(),
                                       [](char c) { return is_digit(c) || c == ':' || c == '.'; });
        return timed ? TagAt{Tag::Styling, close + 1} : TagAt{};
    }
    std::size_t i = !inside.empty() && inside.front() == '/' ? 1 : 0;
    const std::size_t name_start = i;
    if (i >= inside.size() || !is_letter(inside[i]))
        return {};
    while (i < inside.size() && (is_letter(inside[i]) || is_digit(inside[i])))
        ++i;
    std::string name;
    for (std::size_t k = name_start; k < i; ++k)
        name += lower(inside[k]);
    if (i < inside.size() && inside[i] != '.' && inside[i] != '/' && !is_blank(inside[i]))
        return {};
    return {name == "br" ? Tag::LineBreak : Tag::Styling, close + 1};
}

struct Entity {
    std::string_view name;
    char32_t cp;
};
// The named entities subtitle writers put in; a no-break space reads as a space, a soft hyphen as
// nothing.
constexpr std::array<Entity, 14> kEntities{{{"amp", U'&'},
                                            {"lt", U'<'},
                                            {"gt", U'>'},
                                            {"quot", U'"'},
                                            {"apos", U'\''},
                                            {"nbsp", U' '},
                                            {"shy", U'\0'},
                                            {"hellip", U'\u2026'},
                                            {"mdash", U'\u2014'},
                                            {"ndash", U'\u2013'},
                                            {"lsquo", U'\u2018'},
                                            {"rsquo", U'\u2019'},
                                            {"ldquo", U'\u201C'},
                                            {"rdquo", U'\u201D'}}};

struct Decoded {
    std::size_t length = 0; // 0: no entity here
    char32_t cp = 0;        // U+0000: decodes to nothing
};

// The entity at text[0] ('&'): a name above or a decimal or hexadecimal character reference.
Decoded entity_at(std::string_view text) {
    const std::size_t semi = text.find(';');
    if (semi == std::string_view::npos || semi < 2 || semi > 10)
        return {};
    const std::string_view body = text.substr(1, semi - 1);
    if (body.front() != '#') {
        for (const auto &e : kEntities)
            if (e.name == body)
                return {semi + 1, e.cp};
        return {};
    }
    const bool hex = body.size() > 1 && lower(body[1]) == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty())
        return {};
    std::uint32_t cp = 0;
    for (char c : digits) {
        const char l = lower(c);
        const int d = is_digit(c) ? c - '0' : hex && l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        if (d < 0)
            return {};
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF)
            return {};
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
        return {};
    return {semi + 1, cp == 0xA0 ? U' ' : static_cast<char32_t>(cp)};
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

// The marks that end a word or a clause: a word after a tag that follows one stays apart from it.
bool ends_a_clause(char32_t c) {
    static constexpr std::u32string_view kMarks = U".,;:!?\u2026";
    return kMarks.find(c) != std::u32string_view::npos;
}

class Builder {
  public:
    // A tag or block was removed here.
    void tag() { after_tag_ = true; }
    void line_break() {
        out_.text += '\n';
        after_tag_ = false;
    }
    // Text of the cue (bytes of a character, or a decoded one) that starts with `first`.
    void text(std::string_view bytes, char32_t first) {
        if (after_tag_ && !out_.text.empty() && !utf8::is_white_space(first)) {
            const char32_t last = last_char(out_.text);
            if (utf8::is_white_space(last)) {
            } else if (ends_a_clause(last) && word_span::is_word_char(first)) {
                out_.text += ' ';
            } else {
                out_.joins.push_back(out_.text.size());
            }
        }
        after_tag_ = false;
        out_.text += bytes;
    }
    PlainCue take() && { return std::move(out_); }

  private:
    PlainCue out_;
    bool after_tag_ = false;
};

} // namespace

PlainCue cue_plain_parts(std::string_view text) {
    Builder out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '<') {
            if (const auto t = tag_at(text.substr(i)); t.kind != Tag::None) {
                t.kind == Tag::LineBreak ? out.line_break() : out.tag();
                i += t.length;
                continue;
            }
        } else if (c == '{' && i + 1 < text.size() && text[i + 1] == '\\') {
            if (const auto close = text.find('}', i); close != std::string_view::npos) {
                out.tag();
                i = close + 1;
                continue;
            }
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'N' || text[i + 1] == 'h')) {
            if (text[i + 1] == 'N')
                out.line_break();
            else
                out.text(" ", U' ');
            i += 2;
            continue;
        } else if (c == '&') {
            if (const auto e = entity_at(text.substr(i)); e.length > 0) {
                if (e.cp == U'\0') {
                    out.tag(); // a soft hyphen joins as a tag does
                } else {
                    std::string bytes;
                    utf8::append(bytes, e.cp);
                    out.text(bytes, e.cp);
                }
                i += e.length;
                continue;
            }
        }
        // One character as it stands; the typographic hyphens read as "-".
        std::size_t n = 1;
        const auto lead = static_cast<unsigned char>(c);
        if (lead >= 0xF0)
            n = 4;
        else if (lead >= 0xE0)
            n = 3;
        else if (lead >= 0xC0)
            n = 2;
        n = std::min(n, text.size() - i);
        const std::string_view bytes = text.substr(i, n);
        const char32_t cp = first_char(bytes);
        if (cp == 0x2010 || cp == 0x2011)
            out.text("-", U'-');
        else
            out.text(bytes, cp);
        i += n;
    }
    return std::move(out).take();
}

std::string cue_plain_text(std::string_view text) { return cue_plain_parts(text).text; }

} // namespace lumora::srt
