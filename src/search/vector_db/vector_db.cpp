#include "search/vector_db/vector_db.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "search/text_embed/text_embed.hpp"

namespace lumora::vector_db {

namespace {

// Runs `work` as one blocking-pool task and waits for it. Its own errors pass unchanged; a task
// that never completes (the pool stopped, so its promise broke) is a join failure.
template <typename F> auto on_blocking_pool(F work) -> decltype(work()) {
    try {
        return runtime::run_blocking(std::move(work));
    } catch (const std::future_error &e) {
        throw Error(std::string("embed task join: ") + e.what());
    }
}

} // namespace

LocalEmbedder::LocalEmbedder(text_embed::EmbeddingService &service) : service_(service) {}

std::vector<float> LocalEmbedder::embed_query(const std::string &text) {
    return on_blocking_pool([this, text] { return service_.embed_one(text, true); });
}

std::vector<std::vector<float>>
LocalEmbedder::embed_passages(const std::vector<std::string> &texts) {
    return on_blocking_pool([this, texts] { return service_.embed(texts, false); });
}

// Two file checks: cheap enough for any thread.
std::optional<std::string> LocalEmbedder::missing_model() { return service_.missing_model(); }

Embedder &local_embedder() {
    static LocalEmbedder embedder(text_embed::service());
    return embedder;
}

std::vector<float> embed_query(const std::string &text) {
    return local_embedder().embed_query(text);
}

std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts) {
    return local_embedder().embed_passages(texts);
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    const std::size_t m = std::min(a.size(), b.size());
    if (m == 0)
        return 0.0f;
    float dot = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    if (aa == 0.0f || bb == 0.0f)
        return 0.0f;
    return dot / (std::sqrt(aa) * std::sqrt(bb));
}

} // namespace lumora::vector_db
