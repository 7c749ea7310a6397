/*
 * Turns HTML into plain text by scanning characters and searching for fixed strings, without
 * building a document tree. strip_html does the basic work: it feeds tags to a Stripper, then
 * tidies the collected text line by line. extract_readable runs it on the detected article or,
 * failing that, on the whole page, and render_fetch_result marks which of the two the reader gets.
 * parse_ddg_results finds search results by their class names and uses the same stripper for
 * titles and snippets.
 */
#include "coach/web_text.hpp"

#include <fmt/format.h>

#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "coach/readable.hpp"

namespace lumora::llm {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

void lower_ascii(std::string &s) {
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

bool is_break_word(std::string_view word) {
    static constexpr std::string_view kWords[] = {"p",  "/p", "br", "li", "tr",  "h1",  "h2",
                                                  "h3", "h4", "h5", "h6", "div", "/div"};
    for (auto w : kWords)
        if (word == w)
            return true;
    return false;
}

// State of one strip_html run. While `skip` is set, strip_html leaves out plain text, which is how
// script and style content disappears.
struct Stripper {
    std::string out;
    bool skip = false;

    // Takes what stood between "<" and ">". Only the first word is compared with the break words,
    // so attributes do not matter: `DIV class="x"` counts as "div".
    void interpret(std::string_view buffer) {
        std::string tag(utf8::trim(buffer));
        if (tag.empty())
            return;
        lower_ascii(tag);
        if (starts_with(tag, "script"))
            skip = true;
        else if (starts_with(tag, "/script"))
            skip = false;
        if (starts_with(tag, "style"))
            skip = true;
        else if (starts_with(tag, "/style"))
            skip = false;
        const auto words = utf8::split_white_space(tag);
        if (!words.empty() && is_break_word(words.front()))
            out += '\n';
    }
};

// The search resumes behind the replaced part, so inserted text is never matched again in the same
// call. `from` must not be empty, or the position would stop advancing and the loop would not end.
void replace_all(std::string &s, std::string_view from, std::string_view to) {
    std::size_t at = s.find(from);
    if (at == std::string::npos)
        return;
    std::string out;
    out.reserve(s.size());
    std::size_t done = 0;
    for (; at != std::string::npos; at = s.find(from, done)) {
        out.append(s, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(s, done, std::string::npos);
    s = std::move(out);
}

// `rest` starts at the class name, so the first href after it is taken. Where the value carries
// its target in a "uddg=" parameter, that part is percent-decoded ("a%2Fb" gives "a/b") and made
// valid UTF-8, as decoding can produce any bytes.
std::string result_link(std::string_view rest) {
    const auto attr = rest.find("href=\"");
    if (attr == std::string_view::npos)
        return {};
    const auto start = attr + 6;
    const auto end = rest.find('"', start);
    if (end == std::string_view::npos)
        return {};
    const std::string_view value = rest.substr(start, end - start);
    const auto uddg = value.find("uddg=");
    if (uddg == std::string_view::npos)
        return std::string(value);
    return utf8::lossy(percent::decode(value.substr(uddg + 5)));
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

} // namespace

// For "<p>a</p>b" the scan collects a line break, "a", a line break and "b"; the line pass and the
// final trim leave "a" and "b" on two lines.
std::string strip_html(std::string_view html) {
    Stripper s;
    s.out.reserve(html.size() / 2);
    bool in_tag = false;
    std::string buffer;
    std::size_t run = 0; // start of the pending run of plain characters
    auto flush = [&](std::size_t end) {
        if (!s.skip && end > run)
            s.out.append(html.substr(run, end - run));
    };
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (c == '<') {
            // A "<" inside an open tag starts the tag afresh and what was gathered is lost: "a <b
            // <i>x" gives "a x".
            if (!in_tag)
                flush(i);
            in_tag = true;
            buffer.clear();
        } else if (c == '>') {
            // The pending text is written before the tag is interpreted, so it is kept or dropped
            // by the state that held while it was read.
            if (!in_tag)
                flush(i);
            // The buffer is not cleared here but at the next "<". That is why a stray ">" in
            // running text interprets the previous tag a second time.
            s.interpret(buffer);
            in_tag = false;
        } else if (in_tag) {
            buffer += c;
            continue;
        } else {
            continue; // part of the pending run
        }
        run = i + 1;
    }
    // A tag still open at the end of the input is dropped with everything after its "<".
    if (!in_tag)
        flush(html.size());

    std::string text;
    text.reserve(s.out.size());
    bool previous_empty = false;
    for (std::string_view line : utf8::lines(s.out)) {
        line = utf8::trim(line);
        if (line.empty()) {
            if (!previous_empty)
                text += '\n';
            previous_empty = true;
            continue;
        }
        previous_empty = false;
        if (line.find('&') == std::string_view::npos) {
            text.append(line);
        } else {
            // References are decoded after the tags are gone, so "&lt;p&gt;" survives as the
            // visible text "<p>" instead of being stripped as a tag.
            std::string decoded(line);
            replace_all(decoded, "&amp;", "&");
            replace_all(decoded, "&lt;", "<");
            replace_all(decoded, "&gt;", ">");
            replace_all(decoded, "&quot;", "\"");
            replace_all(decoded, "&#39;", "'");
            replace_all(decoded, "&nbsp;", " ");
            text += decoded;
        }
        text += '\n';
    }
    return trimmed(text);
}

// The length is measured on the stripped article, in characters rather than bytes. A shorter
// article is discarded and the whole page is stripped instead.
Extraction extract_readable(std::string_view html, std::string_view page_url) {
    if (auto article = readable_article_html(html, page_url)) {
        std::string text = strip_html(*article);
        if (utf8::length(utf8::trim(text)) >= kMinArticleChars)
            return Article{std::move(text)};
    }
    return Raw{strip_html(html)};
}

std::string render_fetch_result(const Extraction &extraction) {
    if (const auto *article = std::get_if<Article>(&extraction))
        return trimmed(article->text);
    return fmt::format("{}\n{}", kRawPageMarker, trimmed(std::get<Raw>(extraction).text));
}

// Expects `html` to begin inside an opening tag, as at a class name, so that the first ">" closes
// that tag. From `result__a" href="x">A <b>B</b></a>` it returns "A B".
std::optional<std::string> text_of_enclosing_tag(std::string_view html) {
    const auto open_end = html.find('>');
    if (open_end == std::string_view::npos)
        return std::nullopt;
    const auto close = html.find("</a>", open_end + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    return trimmed(strip_html(html.substr(open_end + 1, close - open_end - 1)));
}

std::optional<std::string> parse_ddg_results(std::string_view html) {
    std::string out;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < html.size() && count < kMaxSearchResults) {
        const auto found = html.find("result__a", pos);
        if (found == std::string_view::npos)
            break;
        const std::string_view rest = html.substr(found);
        const std::string link = result_link(rest);
        const std::string title = text_of_enclosing_tag(rest).value_or("");
        std::string snippet;
        if (const auto s = rest.find("result__snippet"); s != std::string_view::npos)
            snippet = text_of_enclosing_tag(rest.substr(s)).value_or("");
        // A hit without a title is passed over and takes no number, so the results stay numbered
        // without gaps.
        if (!title.empty()) {
            ++count;
            out += fmt::format("[{}] {}\n{}\n{}\n\n", count, title, snippet, link);
        }
        // Moves past the nine characters of "result__a", so the same hit is not found again.
        pos = found + 9;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

} // namespace lumora::llm
