/*
 * Cleans a reply in ordered passes, each rewriting the whole string that the next one reads.
 * `prepare_for_tts` starts with the fixed stage directions, so they become sounds before the
 * asterisk regex could delete them; bold marks go before that regex too, or `**word**` would lose
 * its word. The punctuation and blank passes come last because the earlier ones leave doubled
 * marks and gaps behind. `strip_thinking` stands apart from that chain and cuts reasoning blocks
 * by plain tag search.
 */
#include "voice/tts_preprocess.hpp"

#include <array>
#include <cctype>

#include "base/pcre_regex.hpp"
#include "base/utf8.hpp"

namespace lumora::tts_preprocess {
namespace {

struct StageDirection {
    std::string_view pattern;
    std::string_view replacement;
};

// Matched without regard to case, in this order.
constexpr std::array<StageDirection, 31> kStageDirections{{
    {"*laughs*", "haha,"},   {"*laugh*", "haha,"},   {"*chuckles*", "heh,"},
    {"*chuckle*", "heh,"},   {"*giggles*", "hehe,"}, {"*sighs*", "... "},
    {"*sigh*", "... "},      {"*pauses*", "... "},   {"*pause*", "... "},
    {"*thinks*", "hmm, "},   {"*think*", "hmm, "},   {"*gasps*", "oh!, "},
    {"*gasp*", "oh!, "},     {"*excited*", "wow, "}, {"*surprised*", "oh!, "},
    {"*confused*", "hmm, "}, {"*smiles*", ""},       {"*smile*", ""},
    {"*grins*", ""},         {"*grin*", ""},         {"*nods*", ""},
    {"*nod*", ""},           {"*shrugs*", ""},       {"*shrug*", ""},
    {"*winks*", ""},         {"*wink*", ""},         {"*claps*", ""},
    {"*waves*", ""},         {"*wave*", ""},         {"*facepalm*", ""},
    {"*eye roll*", ""},
}};

// ASCII letters folded; every other byte kept, so offsets stay those of the text.
using utf8::ascii_lower;

// Builds the result in one left-to-right pass and does not look again at what it wrote: `,,,` with
// `,,` to `,` gives `,,`. `from` must not be empty, because the scan moves on by its length.
void replace_all(std::string &text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto hit = text.find(from, at);
        if (hit == std::string::npos)
            break;
        out.append(text, at, hit - at);
        out.append(to);
        at = hit + from.size();
    }
    // A match moves `at` past the end of `from`, so 0 means nothing was found.
    if (at == 0)
        return;
    out.append(text, at, std::string::npos);
    text = std::move(out);
}

} // namespace

// Bounds are inclusive. A red heart sent as U+2764 and U+FE0F loses both parts, through the second
// and the last range.
bool is_filtered_emoji(char32_t c) {
    return (c >= 0x1F000 && c <= 0x1FFFF) || (c >= 0x2600 && c <= 0x27BF) ||
           (c >= 0x2B50 && c <= 0x2B55) || (c >= 0xFE00 && c <= 0xFEFF);
}

std::string remove_emojis(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : utf8::code_points(text))
        if (!is_filtered_emoji(c))
            utf8::append(out, c);
    return out;
}

const pcre::Regex &asterisk_re() {
    static const pcre::Regex re(R"(\*([^*\n]{1,40})\*)");
    return re;
}

const pcre::Regex &multi_space_re() {
    static const pcre::Regex re("[ \t]{2,}");
    return re;
}

std::string prepare_for_tts(std::string_view input) {
    std::string text = utf8::is_valid(input) ? std::string(input) : utf8::lossy(input);
    // 1. Stage directions, first occurrence at a time while one is left.
    for (const auto &row : kStageDirections) {
        while (true) {
            // The lowered copy serves the search and the edit goes to the original, so other
            // letters keep their case. Each edit takes away two asterisks and adds none, so the
            // loop ends even when a removal joins its neighbours into a new pattern.
            const auto at = ascii_lower(text).find(row.pattern);
            if (at == std::string::npos)
                break;
            text.replace(at, row.pattern.size(), row.replacement);
        }
    }
    // 2. Bold and underline marks.
    replace_all(text, "**", "");
    replace_all(text, "__", "");
    // 3. Short asterisk spans (under five words) go with their words; longer ones stay.
    {
        std::string out;
        std::size_t at = 0;
        while (auto m = asterisk_re().find(text, at)) {
            const auto inner = utf8::trim(m->group(text, 1));
            out.append(text, at, m->start - at);
            // `*looks away*` has two words and vanishes, while `*this is really quite important*`
            // has five and is copied back, asterisks included.
            if (utf8::split_white_space(inner).size() >= 5)
                out.append(text, m->start, m->end - m->start);
            at = m->end;
        }
        out.append(text, at, std::string::npos);
        text = std::move(out);
    }
    // 4. Emoji.
    text = remove_emojis(text);
    // 5. Typographic characters.
    replace_all(text, "\u201C", "\"");
    replace_all(text, "\u201D", "\"");
    replace_all(text, "\u2018", "'");
    replace_all(text, "\u2019", "'");
    // A spaced dash, `wait – what`, becomes `wait ,  what`; step 6 makes that `wait,  what` and
    // step 7 `wait, what`.
    replace_all(text, "\u2013", ", ");
    replace_all(text, "\u2014", ", ");
    // 6. Punctuation tidying, one pass each in this order.
    for (auto [from, to] : std::array<std::pair<std::string_view, std::string_view>, 7>{{
             {",,", ","},
             {",.", "."},
             {".,", "."},
             {"!.", "!"},
             {"?.", "?"},
             {" , ", ", "},
             {" . ", ". "},
         }})
        replace_all(text, from, to);
    // 7. Runs of blanks (line breaks stay).
    text = multi_space_re().replace_all(text, " ");
    return std::string(utf8::trim(text));
}

} // namespace lumora::tts_preprocess

namespace lumora::voice_chat {

std::string strip_thinking(std::string_view text) {
    constexpr std::string_view kOpen = "<think>";
    constexpr std::string_view kClose = "</think>";
    std::string out;
    std::string_view rest = text;
    while (true) {
        const auto open = rest.find(kOpen);
        const auto close = rest.find(kClose);
        // An opening tag pairs with the first closing tag in the rest. Without a pair in that
        // order the whole rest is kept as it is, later blocks included.
        if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, open));
        rest = rest.substr(close + kClose.size());
        // Leading white space of the rest goes (Unicode white space, as trimming counts it).
        const auto trimmed = utf8::trim(rest);
        // `trimmed` is a view into `rest`, so the pointer difference counts the leading blank
        // bytes; an all-blank rest is dropped whole instead.
        const auto lead =
            trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data());
        rest = rest.substr(lead);
    }
    return std::string(utf8::trim(out));
}

} // namespace lumora::voice_chat
