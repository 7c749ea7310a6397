#pragma once
// The parts of the tokenizer.json reader (tokenizer.hpp), shared by its source files only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::text_embed::detail {

using Json = nlohmann::json;

// Throws lumora::Error when `node` is not an object of the given type name or has a key outside
// `known` ("type" is always allowed).
void expect_keys(const Json &node, std::initializer_list<std::string_view> known);
[[noreturn]] void unsupported(std::string_view what);

// The next code point of valid UTF-8 at `i`, advancing `i`.
inline char32_t next_cp(std::string_view s, std::size_t &i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    char32_t cp = b & (0x3F >> extra);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

// Character classes as the reference tokenizers define them.
bool is_white(char32_t c);       // Unicode White_Space
bool is_punctuation(char32_t c); // ASCII punctuation or general category P*
bool is_digit_like(char32_t c);  // general category N*
bool is_word(char32_t c);        // \w: Alphabetic, marks, Nd, Pc, Join_Control

// A regular expression of the file, in Oniguruma's default (Ruby) syntax over UTF-8.
class Regex {
  public:
    explicit Regex(const std::string &pattern);
    // Every non-empty, non-overlapping match as byte ranges, in order.
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

  private:
    std::shared_ptr<void> re_;
};

// A literal or a regular expression, as "pattern" is written: {"String": ...} or {"Regex": ...}.
struct Pattern {
    std::string literal;
    std::optional<Regex> regex;
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;
};
Pattern read_pattern(const Json &node);

// How a piece is cut around the matches of a splitting rule.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
SplitBehavior read_behavior(const Json &node);
// Appends the pieces of `text` around `matches` (sorted byte ranges) to `out`; empty pieces are
// dropped.
void split_pieces(std::string_view text,
                  const std::vector<std::pair<std::size_t, std::size_t>> &matches,
                  SplitBehavior behavior, std::vector<std::string> &out);

// A normaliser rewrites the whole text.
using Normalizer = std::function<void(std::string &)>;
Normalizer read_normalizer(const Json &node);

// A pre-tokenizer cuts every piece into smaller ones. `first_section` is whether the pieces come
// from the start of the text (no added token before them).
using PreTokenizer = std::function<void(std::vector<std::string> &pieces, bool first_section)>;
PreTokenizer read_pre_tokenizer(const Json &node);

// A vocabulary model turns one pre-tokenized piece into token ids, appended to `out`.
class Model {
  public:
    virtual ~Model() = default;
    virtual void encode(std::string_view piece, std::vector<std::int64_t> &out) const = 0;
    virtual std::optional<std::int64_t> token_id(std::string_view token) const = 0;
};
std::unique_ptr<Model> read_model(const Json &node);

// SentencePiece's precompiled character map: a double-array trie of byte strings to their
// replacements. Throws lumora::Error on a malformed map.
class CharsMap {
  public:
    explicit CharsMap(std::string blob);
    // The text with every longest matching prefix replaced, left to right, as SentencePiece
    // normalises.
    std::string apply(std::string_view text) const;

  private:
    // The replacement of the longest key that prefixes `text` and that key's length, if any.
    std::optional<std::pair<std::string_view, std::size_t>> longest(std::string_view text) const;
    std::string blob_;
    std::vector<std::uint32_t> units_;
    std::string_view replacements_;
};

} // namespace lumora::text_embed::detail
