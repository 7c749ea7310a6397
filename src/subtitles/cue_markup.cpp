/*
 * Reduces a cue's marked-up text to plain text in one pass from left to right, and finds the sound
 * annotations in a plain text. cue_plain_parts recognises the markup at the current byte and feeds
 * characters, breaks and removed tags to a Builder, which notes where a tag stood between two
 * touching characters. cue_words then lets the registered ruling, shared by all threads behind a
 * mutex, decide on those places. All offsets are in bytes of UTF-8.
 */
#include "subtitles/cue_markup.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "base/word_span.hpp"
#include "subtitles/html_entities.hpp"

namespace lumora::srt {

namespace {

// ASCII only and independent of the locale, so the bytes of a multi-byte character are neither
// changed nor taken for letters.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_letter(char c) { return lower(c) >= 'a' && lower(c) <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Tag { None, Styling, LineBreak };

struct TagAt {
    Tag kind = Tag::None;
    std::size_t length = 0;
};

// The tags subtitle files write; any other name in angle brackets is text ("<Enter>").
bool is_markup_name(std::string_view name) {
    // Lower case, as tag_at lowers the name before it looks here.
    static constexpr std::array<std::string_view, 12> kNames{"b",  "br",   "c", "font", "i", "lang",
                                                             "rt", "ruby", "s", "span", "u", "v"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The markup tag at text[0] ('<'): one of the names above, opening or closing, then its end,
// classes (<c.yellow>), a "/" (<br/>) or white space and attributes or a voice's name
// (<span style="...">, <v Ann>); or a time tag (<00:00:27.500>). Anything else ("a < b", "<3",
// "<Enter>", "a <b c <i>") is text.
TagAt tag_at(std::string_view text) {
    const std::size_t close = text.find('>');
    // A second "<" before the ">" makes this one plain text; the later one gets its own turn.
    // Without a second "<", find gives npos, which is never below close.
    if (close == std::string_view::npos || text.find('<', 1) < close)
        return {};
    const std::string_view inside = text.substr(1, close - 1);
    if (!inside.empty() && is_digit(inside.front())) {
        // The colon is required, so "<3>" stays text, while "<00:00:27.500>" is a time tag of 14
        // bytes.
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
    if (!is_markup_name(name))
        return {};
    // The name must end here: in "<b-side>" the letters give "b", but the "-" after it makes the
    // whole thing text.
    if (i < inside.size() && inside[i] != '.' && inside[i] != '/' && !is_blank(inside[i]))
        return {};
    return {name == "br" ? Tag::LineBreak : Tag::Styling, close + 1};
}

// Whether an override block ("{\k20}", "{\an8\kf40}") times a karaoke syllable.
bool is_karaoke_block(std::string_view block) {
    // The caller passes the block without its "}". In "{\an8\kf40" the first backslash is followed
    // by "a" and skipped; the second is followed by "k" and "f", which settles it.
    for (std::size_t i = 0; i + 2 < block.size(); ++i) {
        if (block[i] != '\\' || (block[i + 1] != 'k' && block[i + 1] != 'K'))
            continue;
        const char next = block[i + 2];
        if (is_digit(next) || next == 'f' || next == 'o')
            return true;
    }
    return false;
}

struct Decoded {
    std::size_t length = 0; // 0: no entity here
    std::string text;       // empty: decodes to nothing
};

// The entity at text[0] ('&'): a name of HTML's list or a decimal or hexadecimal character
// reference. A no-break space reads as a space, a soft hyphen as nothing.
Decoded entity_at(std::string_view text) {
    const std::size_t semi = text.find(';');
    // A position below 2 means "&;", whose empty body has no front(). The upper bound refuses a
    // body longer than longest_html_entity(), numeric references included.
    if (semi == std::string_view::npos || semi < 2 || semi > longest_html_entity() + 1)
        return {};
    const std::string_view body = text.substr(1, semi - 1);
    char32_t cp = 0;
    if (body.front() != '#') {
        const auto named = html_entity(body);
        if (!named)
            return {};
        const std::u32string cps = utf8::code_points(*named);
        // An entity of several code points is returned as it is; a single one goes on to the
        // handling of U+00AD and U+00A0 below, which numeric references share.
        if (cps.size() != 1)
            return {semi + 1, std::string(*named)};
        cp = cps.front();
    } else {
        const bool hex = body.size() > 1 && lower(body[1]) == 'x';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty())
            return {};
        std::uint32_t v = 0;
        for (char c : digits) {
            const char l = lower(c);
            const int d = is_digit(c) ? c - '0' : hex && l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
            if (d < 0)
                return {};
            v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            // Checked after each digit, so v stays small enough that the next multiplication by 16
            // cannot overflow 32 bits. "&#233;" runs through 2, 23 and 233, which is U+00E9.
            if (v > 0x10FFFF)
                return {};
        }
        // Surrogates are not characters and have no valid UTF-8 form, so such a reference stays as
        // typed, like one to zero.
        if (v == 0 || (v >= 0xD800 && v <= 0xDFFF))
            return {};
        cp = static_cast<char32_t>(v);
    }
    if (cp == 0xAD)
        return {semi + 1, {}};
    std::string bytes;
    utf8::append(bytes, cp == 0xA0 ? U' ' : cp);
    return {semi + 1, std::move(bytes)};
}

// The first character of a non-empty text, and the last one.
char32_t first_char(std::string_view text) {
    // Four bytes hold the longest UTF-8 character; they may end inside a following one, but only
    // the first is used.
    const std::u32string cps =
        utf8::code_points(text.substr(0, std::min<std::size_t>(4, text.size())));
    return cps.empty() ? U'\0' : cps.front();
}

char32_t last_char(std::string_view text) {
    // An empty text would make size() - 1 wrap round; Builder::text tests for that before it
    // calls.
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes (10xxxxxx), three at most, to the byte that starts the
    // character.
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

// Collects the plain text. A removed tag only sets a flag, because whether it joins two characters
// is known once the next text arrives; several tags in a row therefore make one join, and tags at
// the very start or end make none.
class Builder {
  public:
    // A tag or block was removed here; a karaoke block marks a syllable.
    void tag(bool syllable = false) {
        after_tag_ = true;
        // One karaoke block in a run of tags is enough to make the join a syllable.
        syllable_ = syllable_ || syllable;
    }
    void line_break() {
        out_.text += '\n';
        after_tag_ = false;
        syllable_ = false;
    }
    // Text of the cue (bytes of a character, or a decoded one) that starts with `first`.
    void text(std::string_view bytes, char32_t first) {
        if (after_tag_ && !out_.text.empty() && !utf8::is_white_space(first)) {
            const char32_t last = last_char(out_.text);
            // White space already separates the two sides, so there is neither a join nor an extra
            // space.
            if (utf8::is_white_space(last)) {
            } else if (ends_a_clause(last) && word_span::is_word_char(first)) {
                out_.text += ' ';
            } else {
                // Taken before the bytes are appended, so it is the offset of the character after
                // the tag: "un<i>believ</i>able" becomes "unbelievable" with joins at 2 and 8.
                out_.joins.push_back(out_.text.size());
                if (syllable_)
                    out_.syllables.push_back(out_.text.size());
            }
        }
        after_tag_ = false;
        syllable_ = false;
        out_.text += bytes;
    }
    PlainCue take() && { return std::move(out_); }

  private:
    PlainCue out_;
    bool after_tag_ = false;
    bool syllable_ = false;
};

// A static inside a function is built on first use, so the lock is ready even for a registration
// made during static initialisation. ruling_slot may be touched only while this is held.
std::mutex &ruling_lock() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const JoinRuling> &ruling_slot() {
    static std::shared_ptr<const JoinRuling> ruling;
    return ruling;
}

bool is_music_note(char32_t c) { return c >= 0x2669 && c <= 0x266F; }

} // namespace

PlainCue cue_plain_parts(std::string_view text) {
    Builder out;
    // A branch that recognises markup moves i past it and continues. Whatever is not recognised
    // falls through to the single-character copy at the end, so an unclosed "<" or "{" is kept and
    // the scan resumes right after it.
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
                out.tag(is_karaoke_block(text.substr(i, close - i)));
                i = close + 1;
                continue;
            }
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'N' || text[i + 1] == 'h')) {
            // Case matters: a backslash before a small "n" is copied as text.
            if (text[i + 1] == 'N')
                out.line_break();
            else
                out.text(" ", U' ');
            i += 2;
            continue;
        } else if (c == '&') {
            if (const auto e = entity_at(text.substr(i)); e.length > 0) {
                // "in&shy;side" gives "inside" with a join at 2.
                if (e.text.empty())
                    out.tag(); // a soft hyphen joins as a tag does
                else
                    out.text(e.text, first_char(e.text));
                i += e.length;
                continue;
            }
        }
        // One character as it stands; the typographic hyphens read as "-", a no-break space as
        // a space.
        std::size_t n = 1;
        // The lead byte tells the length of the character; an ASCII or stray continuation byte
        // counts as one. The length is then cut to what is left of the text.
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
        else if (cp == 0xA0)
            out.text(" ", U' ');
        else
            out.text(bytes, cp);
        i += n;
    }
    return std::move(out).take();
}

std::string cue_plain_text(std::string_view text) { return cue_plain_parts(text).text; }

void register_join_ruling(JoinRuling ruling) {
    // An empty function is stored as a null pointer, which cue_words tests before calling.
    auto shared = ruling ? std::make_shared<const JoinRuling>(std::move(ruling)) : nullptr;
    std::lock_guard lock(ruling_lock());
    ruling_slot() = std::move(shared);
}

PlainCue cue_words(std::string_view text, std::string_view language) {
    PlainCue cue = cue_plain_parts(text);
    // Most of the work can be skipped here: without joins there is nothing to rule on, and the
    // lock is not taken.
    if (cue.joins.empty())
        return cue;
    std::shared_ptr<const JoinRuling> ruling;
    {
        // Only the pointer is copied under the lock. The ruling runs outside it, so it may call
        // cue_words itself without a deadlock, and a replacement registered meanwhile does not
        // destroy the one in use.
        std::lock_guard lock(ruling_lock());
        ruling = ruling_slot();
    }
    if (ruling)
        (*ruling)(language, cue);
    return cue;
}

std::string cue_words_text(std::string_view text, std::string_view language) {
    return cue_words(text, language).text;
}

std::vector<std::pair<std::size_t, std::size_t>> sound_annotations(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '[' || c == '(') {
            const char close = c == '[' ? ']' : ')';
            // Stops at the matching bracket or a line break, whichever comes first; on a break, or
            // with neither found, the opening bracket is ordinary text.
            const std::size_t end = text.find_first_of(std::string{close, '\n'}, i + 1);
            if (end != std::string_view::npos && text[end] == close) {
                out.emplace_back(i, end + 1);
                i = end + 1;
                continue;
            }
        } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size()) {
            // U+2669 to U+266F each take three bytes in UTF-8 and start with 0xE2, hence the test
            // of the lead byte and the fixed step of 3.
            if (is_music_note(first_char(text.substr(i, 3)))) {
                out.emplace_back(i, i + 3);
                i += 3;
                continue;
            }
        }
        ++i;
    }
    return out;
}

std::string without_annotations(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    // Relies on the ranges being ascending and disjoint. Spaces beside an annotation stay, so
    // "[Music] Hi" comes out with two spaces before "Hi".
    for (const auto &[first, second] : sound_annotations(text)) {
        out.append(text.substr(at, first - at));
        out += ' ';
        at = second;
    }
    out.append(text.substr(at));
    return out;
}

} // namespace lumora::srt
