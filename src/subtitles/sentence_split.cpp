/*
 * Cuts text into trimmed sentences in one pass over its code points, collecting a piece and
 * flushing it at each end mark that counts.
 */
#include "subtitles/sentence_split.hpp"

#include "base/utf8.hpp"

namespace lumora::sentence_split {

namespace {

bool is_end_mark(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

void flush(std::string &piece, std::vector<std::string> &out) {
    std::string_view t = utf8::trim(piece);
    if (!t.empty())
        out.emplace_back(t);
    piece.clear();
}

} // namespace

std::vector<std::string> split_sentences(std::string_view text) {
    const std::u32string cps = utf8::code_points(text);
    std::vector<std::string> out;
    std::string piece;
    bool in_angle = false, in_bracket = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        utf8::append(piece, c);
        if (c == U'<')
            in_angle = true;
        else if (c == U'>')
            in_angle = false;
        else if (c == U'[')
            in_bracket = true;
        else if (c == U']')
            in_bracket = false;
        if (in_angle || in_bracket || !is_end_mark(c))
            continue;
        // "3.14" stays whole because a digit follows the dot, "Hi. Bye" gives two pieces, and in
        // "Wait..." only the last dot cuts.
        if (i + 1 == cps.size() || cps[i + 1] == U' ' || cps[i + 1] == U'\n' || cps[i + 1] == U'\r')
            flush(piece, out);
    }
    // Text after the last cut becomes its own piece, even without an end mark.
    flush(piece, out);
    return out;
}

} // namespace lumora::sentence_split
