#pragma once
// Cutting a reply into sentences, so speech synthesis can start on the first one.
#include <string>
#include <string_view>
#include <vector>

namespace lumora::sentence_split {

// A sentence ends at ".", "!", "?" or their full-width forms (U+3002, U+FF01, U+FF1F) that are
// last in the text or followed by a space, line feed or carriage return, except inside "<...>"
// or "[...]". Pieces are trimmed; empty pieces are left out.
std::vector<std::string> split_sentences(std::string_view text);

} // namespace lumora::sentence_split
