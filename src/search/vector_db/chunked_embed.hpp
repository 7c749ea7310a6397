#pragma once
// Embedding many stored texts as passages: chunks of 32 in order, at most 4 in flight, a new one
// started whenever one finishes; results gathered in the order the chunks finish. A failed chunk
// is logged as "{tag}: embed error: {}" and counted in rows; a chunk that answers another number
// of vectors than it has texts is counted without a line.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "search/vector_db/vector_db.hpp"

namespace lumora::vector_db {

inline constexpr std::size_t kEmbedChunk = 32;
inline constexpr std::size_t kEmbedInFlight = 4;

struct EmbeddedChunk {
    std::size_t first = 0; // index of the chunk's first text
    std::vector<std::vector<float>> vectors;
};

struct ChunkedEmbedding {
    std::vector<EmbeddedChunk> chunks; // the good ones, in the order they finished
    std::size_t failed = 0;            // rows of the failed chunks
};

// `log_target` names the logger ("lumora_lib::media_search"), `tag` starts the error line.
ChunkedEmbedding embed_in_chunks(const std::vector<std::string> &texts, Embedder &embedder,
                                 std::string_view log_target, std::string_view tag);

} // namespace lumora::vector_db
