#pragma once
// The embedding calls of the asynchronous side (each runs the blocking embedding as one task on
// the blocking pool and waits for it) behind an interface that memory features take, so their
// tests can put a deterministic embedder in place; and the cosine similarity of stored vectors.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumora::text_embed {
class EmbeddingService;
}

namespace lumora::vector_db {

// What the memory features need of an embedder.
class Embedder {
  public:
    virtual ~Embedder() = default;
    // The text's vector as a search query.
    virtual std::vector<float> embed_query(const std::string &text) = 0;
    // One vector per text, as stored passages.
    virtual std::vector<std::vector<float>>
    embed_passages(const std::vector<std::string> &texts) = 0;
    // Why nothing can be embedded at all (the model's files are not there), as the learner should
    // read it; none while embedding can be tried.
    virtual std::optional<std::string> missing_model() { return std::nullopt; }
};

// The local model through an embedding service (the program's own by default), on the blocking
// pool. A task that cannot complete gives "embed task join: {}"; the embedding's own errors pass
// unchanged.
class LocalEmbedder final : public Embedder {
  public:
    explicit LocalEmbedder(text_embed::EmbeddingService &service);
    std::vector<float> embed_query(const std::string &text) override;
    std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts) override;
    std::optional<std::string> missing_model() override;

  private:
    text_embed::EmbeddingService &service_;
};

// The program's local embedder.
Embedder &local_embedder();

// local_embedder()'s two calls.
std::vector<float> embed_query(const std::string &text);
std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts);

// Over the first min(|a|, |b|) components, in 32-bit floats: dot / (|a| |b|); 0 when that length
// is 0 or either part is all zeros.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

} // namespace lumora::vector_db
