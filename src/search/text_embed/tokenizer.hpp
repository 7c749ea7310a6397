#pragma once
// Our reader of "tokenizer.json", the tokenizer definition that ships with a transformer model:
// the normaliser, pre-tokenizer, vocabulary model, post-processor, truncation and padding the file
// declares, applied as the model was trained with them. A component or option the reader does
// not implement fails the load instead of being skipped, since a silently different tokenizer
// gives token ids, and so vectors, that no longer match the model. Encoding is thread-safe.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::text_embed {

// One text's model inputs, all of the same length.
struct Encoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
    std::vector<std::int64_t> attention_mask;
};

class Tokenizer {
  public:
    // Builds the tokenizer from the file's text. Throws lumora::Error whose message says what is
    // wrong or not implemented (the caller puts it into its own message).
    static Tokenizer from_json(std::string_view json_text);

    // The text's encoding with the model's special tokens, truncated and padded as declared.
    // Throws lumora::Error when the declared settings cannot be met (a length limit shorter than
    // the special tokens). Ill-formed UTF-8 is read with U+FFFD in place of the bad bytes.
    Encoding encode(std::string_view text) const;

    // Whether the file declares truncation.
    bool declares_truncation() const;
    // The length (special tokens included) at which encodings are cut when the file declares no
    // truncation; 0 leaves them whole.
    void set_fallback_max_length(std::size_t max_length);

    struct Impl;

  private:
    explicit Tokenizer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

} // namespace lumora::text_embed
