#pragma once
// The readable-article step of the web tools, in the manner of browsers' reader views: the page
// parsed with gumbo, paragraphs scored into their ancestors (commas, length, class and id hints,
// link density), the best container kept with its related siblings, and tried again without the
// class filters when what it found is short.
#include <optional>
#include <string>
#include <string_view>

namespace lumora::llm {

// The article's HTML content, or none when the page holds no text to speak of. `page_url` is the
// document's address (kept for the interface; the text does not depend on it).
std::optional<std::string> readable_article_html(std::string_view html, std::string_view page_url);

} // namespace lumora::llm
