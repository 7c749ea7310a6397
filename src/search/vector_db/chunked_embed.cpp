/*
 * Splits the texts into fixed-size chunks and embeds them on a few threads that share one chunk
 * counter and one result, both guarded by the same mutex. The caller blocks until every worker has
 * finished.
 */
#include "search/vector_db/chunked_embed.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/logging.hpp"

namespace lumora::vector_db {

ChunkedEmbedding embed_in_chunks(const std::vector<std::string> &texts, Embedder &embedder,
                                 std::string_view log_target, std::string_view tag) {
    ChunkedEmbedding out;
    if (texts.empty())
        return out;
    // Rounds up so a partial last chunk counts: 33 texts give (33 + 31) / 32 = 2.
    const std::size_t chunks = (texts.size() + kEmbedChunk - 1) / kEmbedChunk;
    std::mutex mutex;
    std::size_t next = 0;
    auto logger = logging::logger(log_target);
    // Each worker takes the next chunk in order when its last one is done, so at most
    // kEmbedInFlight chunks are embedding at once and results land as they finish.
    auto worker = [&] {
        while (true) {
            std::size_t chunk;
            {
                std::lock_guard lock(mutex);
                if (next == chunks)
                    return;
                chunk = next++;
            }
            const std::size_t first = chunk * kEmbedChunk;
            // The last chunk may be short: with 70 texts, chunk 2 starts at 64 and holds min(32,
            // 6) = 6.
            const std::size_t count = std::min(kEmbedChunk, texts.size() - first);
            const std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(first),
                                                texts.begin() +
                                                    static_cast<std::ptrdiff_t>(first + count));
            try {
                // Called without the lock, so several threads can be inside the same embedder at
                // once.
                auto vectors = embedder.embed_passages(part);
                std::lock_guard lock(mutex);
                if (vectors.size() != count)
                    out.failed += count;
                else
                    out.chunks.push_back({first, std::move(vectors)});
            } catch (const std::exception &e) {
                // Unwinding has already released any lock taken in the try block, so locking again
                // cannot deadlock.
                std::lock_guard lock(mutex);
                logger->error("{}: embed error: {}", tag, e.what());
                out.failed += count;
            }
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < std::min(kEmbedInFlight, chunks); ++i)
        workers.emplace_back(worker);
    // The workers hold references to this function's locals, so they must end before it returns.
    for (auto &w : workers)
        w.join();
    return out;
}

} // namespace lumora::vector_db
