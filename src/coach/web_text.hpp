#pragma once
// Web pages as plain text for the model: the tag stripper, the readable-article step with its
// rendering, and the reader of the search service's HTML result page. All pure; none fails.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumora::llm {

inline constexpr std::string_view kRawPageMarker =
    "[no article detected — raw page text, including navigation]";
// An article shorter than this (characters, trimmed) is taken for a miss.
inline constexpr std::size_t kMinArticleChars = 200;
inline constexpr std::size_t kMaxSearchResults = 8;

// The text of one fetched page: its readable main content, or the whole page's text.
struct Article {
    std::string text;
};
struct Raw {
    std::string text;
};
using Extraction = std::variant<Article, Raw>;

// A single character scan, no parser: tags dropped (script and style content too), a line break
// for the block tags, lines trimmed, six character references decoded per line, runs of empty
// lines shrunk to one. Its quirks are kept on purpose: a ">" in running text repeats the last
// tag's effect, and a "<br/>" with the slash attached adds no line break.
std::string strip_html(std::string_view html);

// The page's readable article when one of at least 200 characters is found, else the raw text.
Extraction extract_readable(std::string_view html, std::string_view page_url);
// The article's text trimmed, or the raw marker, a line feed and the raw text trimmed.
std::string render_fetch_result(const Extraction &extraction);

// At most 8 results "[n] title\nsnippet\nlink\n\n"; none when no titled result was read.
std::optional<std::string> parse_ddg_results(std::string_view html);
// The text between the first ">" and the next "</a>", stripped and trimmed; none when either is
// missing.
std::optional<std::string> text_of_enclosing_tag(std::string_view html);

} // namespace lumora::llm
