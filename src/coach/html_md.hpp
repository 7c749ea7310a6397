#pragma once
// Study notes are kept as HTML; the coach and exports read them as Markdown. A single-pass tag
// scanner, not an HTML parser: it knows a handful of elements, drops every other tag and keeps
// all text. A voice recording embedded in a note becomes one quoted placeholder line.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::html_md {

// The writer state of one conversion.
struct MdCtx {
    std::string out;
    std::vector<std::pair<bool, std::uint32_t>> list_stack; // (ordered, item counter) per list
    std::uint32_t bold_depth = 0;
    std::uint32_t italic_depth = 0;
    std::uint32_t code_depth = 0; // "code" outside "pre"
    std::uint32_t heading_level = 0;
    std::uint32_t figure_depth = 0; // inside a voice-recording figure, whose tags are skipped
    bool in_pre = false;

    // A blank line before what follows (nothing when `out` already ends with one).
    void ensure_blank();
};

// Never fails; empty or white-space-only input gives "".
std::string html_to_markdown(std::string_view html);

} // namespace lumora::html_md
