/*
 * Turns HTML into Markdown in one forward scan: html_to_markdown cuts the input at '<' and '>' and
 * hands the pieces in document order to handle_tag and handle_text, which append to the one output
 * string in MdCtx. The depths, the list stack and the flags there carry what earlier tags opened
 * over to later pieces, so the order of calls matters. Spacing is written generously during the
 * scan, and tidy evens it out at the end by trimming lines and merging blank ones.
 */
#include "coach/html_md.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::html_md {

// Adds one or two line feeds as needed: "a" and "a\n" both become "a\n\n". On an empty output it
// writes two, which the final trim in tidy takes away.
void MdCtx::ensure_blank() {
    if (out.ends_with("\n\n"))
        return;
    if (out.empty() || out.back() != '\n')
        out += '\n';
    out += '\n';
}

namespace {

void new_line(MdCtx &ctx) {
    if (ctx.out.empty() || ctx.out.back() != '\n')
        ctx.out += '\n';
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The value of `key="..."` (or with single quotes) in a tag's attribute text, taken literally.
std::optional<std::string_view> quoted_attribute(std::string_view attrs, std::string_view key) {
    for (char quote : {'"', '\''}) {
        const std::string needle = fmt::format("{}={}", key, quote);
        const auto at = attrs.find(needle);
        if (at == std::string_view::npos)
            continue;
        const auto start = at + needle.size();
        const auto end = attrs.find(quote, start);
        if (end == std::string_view::npos)
            continue;
        const auto value = attrs.substr(start, end - start);
        return value.empty() ? std::nullopt : std::optional(value);
    }
    return std::nullopt;
}

void open_list_item(MdCtx &ctx) {
    const std::size_t depth = ctx.list_stack.size();
    std::string indent;
    // The outermost list gets no indent and each further level two spaces, so an item at depth 3
    // starts with four.
    for (std::size_t i = 1; i < depth; ++i)
        indent += "  ";
    if (depth > 0 && ctx.list_stack.back().first) {
        // The counter lives in the list's own stack entry and starts at 0, so the first item is 1,
        // and an outer list goes on with its own number after a nested one closes.
        const auto n = ++ctx.list_stack.back().second;
        ctx.out += fmt::format("\n{}{}. ", indent, n);
    } else {
        ctx.out += fmt::format("\n{}- ", indent);
    }
}

// The mark is written only when the outermost level closes, so "strong" nested in "b" around x
// gives "**x**". A closing tag without an opening one writes nothing and leaves the unsigned depth
// at 0 instead of wrapping round.
void close_emphasis(MdCtx &ctx, std::uint32_t &depth, std::string_view mark) {
    if (depth == 1)
        ctx.out += mark;
    if (depth > 0)
        --depth;
}

void open_emphasis(MdCtx &ctx, std::uint32_t &depth, std::string_view mark) {
    if (depth++ == 0)
        ctx.out += mark;
}

void handle_tag(MdCtx &ctx, std::string_view raw) {
    std::string_view tag = utf8::trim(raw);
    // A self-closing "br /" loses its slash here and the space before it in the next trim, leaving
    // "br".
    while (tag.ends_with('/'))
        tag.remove_suffix(1);
    tag = utf8::trim(tag);
    const bool closing = tag.starts_with('/');
    if (closing)
        tag = utf8::trim(tag.substr(1));
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_tag_space(tag[name_end]))
        ++name_end;
    const std::string name = unicode::to_lower(tag.substr(0, name_end));
    const std::string_view attrs = utf8::trim(tag.substr(name_end));

    // Until the matching closing tag, figures are only counted, so that a nested one does not end
    // the skipping early. Text in between still goes through handle_text.
    if (ctx.figure_depth > 0) {
        if (name == "figure") {
            if (!closing)
                ++ctx.figure_depth;
            else
                --ctx.figure_depth;
        }
        return;
    }

    if (name == "br") {
        ctx.out += '\n';
    } else if (name == "p") {
        if (closing) {
            // Inside a list or heading a paragraph's end makes only a line break; elsewhere it
            // makes the blank line that separates Markdown paragraphs.
            if (!ctx.list_stack.empty() || ctx.heading_level != 0)
                new_line(ctx);
            else
                ctx.ensure_blank();
        }
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '0' && name[1] <= '9') {
        if (closing) {
            ctx.heading_level = 0;
            ctx.ensure_blank();
        } else {
            ctx.heading_level = static_cast<std::uint32_t>(name[1] - '0');
            ctx.ensure_blank();
            ctx.out.append(ctx.heading_level, '#');
            ctx.out += ' ';
        }
    } else if (name == "b" || name == "strong") {
        closing ? close_emphasis(ctx, ctx.bold_depth, "**")
                : open_emphasis(ctx, ctx.bold_depth, "**");
    } else if (name == "i" || name == "em") {
        closing ? close_emphasis(ctx, ctx.italic_depth, "*")
                : open_emphasis(ctx, ctx.italic_depth, "*");
    } else if (name == "code") {
        // Backticks within a fenced block would show as literal characters, so "code" inside "pre"
        // writes no marks.
        if (!ctx.in_pre)
            closing ? close_emphasis(ctx, ctx.code_depth, "`")
                    : open_emphasis(ctx, ctx.code_depth, "`");
    } else if (name == "pre") {
        if (closing) {
            ctx.in_pre = false;
            new_line(ctx);
            ctx.out += "```\n\n";
        } else {
            ctx.in_pre = true;
            ctx.ensure_blank();
            ctx.out += "```\n";
        }
    } else if (name == "blockquote") {
        ctx.ensure_blank();
        if (!closing)
            ctx.out += "> ";
    } else if (name == "ul" || name == "ol") {
        if (closing) {
            if (!ctx.list_stack.empty())
                ctx.list_stack.pop_back();
            ctx.ensure_blank();
        } else {
            ctx.list_stack.emplace_back(name == "ol", 0);
            new_line(ctx);
        }
    } else if (name == "li") {
        if (!closing)
            open_list_item(ctx);
    } else if (name == "hr") {
        ctx.ensure_blank();
        ctx.out += "---\n\n";
    } else if (name == "figure" && !closing) {
        if (attrs.find("audio-node") == std::string_view::npos &&
            attrs.find("data-type") == std::string_view::npos)
            return;
        const auto path = quoted_attribute(attrs, "data-file-path");
        new_line(ctx);
        ctx.out += path ? fmt::format("> [Voice Recording: {}]\n", *path) : "> [Voice Recording]\n";
        ctx.figure_depth = 1;
    }
}

// The seven character references, replaced in one pass: a replacement is never read again.
std::string decode_entities(std::string_view text) {
    static const std::pair<std::string_view, std::string_view> kRefs[] = {
        {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
        {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            bool matched = false;
            for (const auto &[ref, value] : kRefs)
                if (text.substr(i).starts_with(ref)) {
                    out += value;
                    // The scan goes on after the whole reference, so "&amp;lt;" gives "&lt;" and
                    // not "<". An "&" that starts none of the listed references is copied as it
                    // stands.
                    i += ref.size();
                    matched = true;
                    break;
                }
            if (matched)
                continue;
        }
        out += text[i++];
    }
    return out;
}

void handle_text(MdCtx &ctx, std::string_view raw) {
    // Decoding comes before white space is collapsed, so a "&nbsp;" merges with the spaces around
    // it. The tags were cut out earlier, so a "<" decoded here is not taken for one.
    const std::string text = decode_entities(raw);
    if (ctx.in_pre) {
        ctx.out += text;
        return;
    }
    std::string collapsed;
    bool in_space = false;
    for (std::uint32_t cp : utf8::code_points(text)) {
        if (utf8::is_white_space(cp)) {
            if (!in_space)
                collapsed += ' ';
            in_space = true;
        } else {
            utf8::append(collapsed, cp);
            in_space = false;
        }
    }
    std::string_view piece = collapsed;
    // A leading space is dropped at the start of a line or after a space already written, such as
    // the one ending "- ", so line breaks between block tags leave nothing behind. After other
    // text it is kept, as it separates words.
    if (piece.starts_with(' ') &&
        (ctx.out.empty() || ctx.out.back() == '\n' || ctx.out.back() == ' '))
        piece.remove_prefix(1);
    ctx.out += piece;
}

std::string_view trim_end(std::string_view line) {
    while (!line.empty()) {
        // Find the start of the last code point.
        std::size_t start = line.size() - 1;
        // UTF-8 continuation bytes have the top bits 10. For U+3000, bytes E3 80 80, the start
        // moves back two bytes, so the character is tested and removed whole.
        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
            --start;
        const auto cps = utf8::code_points(line.substr(start));
        if (cps.size() != 1 || !utf8::is_white_space(cps[0]))
            break;
        line.remove_suffix(line.size() - start);
    }
    return line;
}

std::string tidy(std::string_view out) {
    std::string result;
    bool last_blank = false;
    for (std::string_view line : utf8::lines(out)) {
        if (utf8::trim(line).empty()) {
            // Of a run of blank lines only the first is kept: "a\n\n\n\nb" becomes "a\n\nb".
            if (!last_blank)
                result += '\n';
            last_blank = true;
        } else {
            result += trim_end(line);
            result += '\n';
            last_blank = false;
        }
    }
    return std::string(utf8::trim(result));
}

} // namespace

std::string html_to_markdown(std::string_view html) {
    // `rest` and the pieces cut from it are views into this string, so it has to outlive the loop.
    const std::string input = utf8::lossy(html);
    std::string_view rest = input;
    if (utf8::trim(rest).empty())
        return {};
    MdCtx ctx;
    while (!rest.empty()) {
        if (rest.front() == '<') {
            const auto close = rest.find('>');
            // With no '>' left, the remainder is taken as one last tag and the scan ends.
            handle_tag(ctx,
                       rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
            rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
        } else {
            const auto next = rest.find('<');
            handle_text(ctx, rest.substr(0, next));
            rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
        }
    }
    return tidy(ctx.out);
}

} // namespace lumora::html_md
