#pragma once
// Picking the non-words (names, halves of multi-word terms, fillers, recognition errors) out of a
// word list with the active model: the list goes in batches of 50, one request each, and only
// words of the batch asked about are taken from a reply.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "providers/complete.hpp"

namespace lumora::vocabulary::nonword {

inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::string_view kCutOff =
    "the model's reply was cut off — try again or reduce the batch size";
inline constexpr std::string_view kEmptyReply = "empty response from the model";
inline constexpr std::string_view kNoArray = "no JSON array in model reply";
inline constexpr std::string_view kMalformedArray = "malformed JSON array in model reply";

// Consecutive batches of `size` (below 1 counts as 1) in order, the last one holding the rest.
std::vector<std::vector<std::string>> chunk_lemmas(const std::vector<std::string> &lemmas,
                                                   std::size_t size);

// The request text for one batch: its words joined by ", " in order.
std::string build_nonword_prompt(const std::vector<std::string> &batch);

// The words of the reply's JSON array (from its first "[" to its last "]", reasoning blocks left
// out) that are words of `batch`, trimmed and lower-cased, in reply order with repeats. Throws
// lumora::Error kNoArray, kMalformedArray or "could not parse model reply as a JSON array: {}".
std::vector<std::string> parse_nonword_reply(std::string_view reply,
                                             const std::vector<std::string> &batch);

// The non-words of `lemmas` from the active provider, sorted byte-wise without repeats; nothing
// is asked for an empty list. Any failure fails the whole call (lumora::Error with its text);
// `stop` ends the model call under way (llm_provider::CallStopped). Blocking.
std::vector<std::string> classify_nonwords(const std::vector<std::string> &lemmas,
                                           const llm_provider::CallStop &stop = {});

} // namespace lumora::vocabulary::nonword
