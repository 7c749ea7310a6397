#pragma once
// Local sentence embeddings: one of two models chosen once per process, loaded lazily into ONNX
// Runtime with its own tokenizer, turning texts into 384-wide L2-normalised vectors by masked
// mean pooling. All embedding goes through one lock around the one loaded embedder; `embed` and
// `embed_one` block while the model runs, so only blocking-pool threads (or others that may
// block) call them. Asynchronous callers go through vector_db::embed_query / embed_passages.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::text_embed {

// The width of every vector of both models.
inline constexpr std::size_t EMBEDDING_DIM = 384;

// A model row: its name (also half of the migration marker), the prefixes put before queries and
// stored passages, and the largest vector distance hybrid search keeps.
struct EmbedModel {
    std::string_view name;
    std::string_view query_prefix;
    std::string_view passage_prefix;
    float distance_gate;
};

// The English model, in the default model folder given to set_model_dir.
extern const EmbedModel kBgeSmallEn;
// The multilingual model, in kMultilingualFolder inside the models folder.
extern const EmbedModel kMultilingualE5Small;
inline constexpr std::string_view kMultilingualFolder = "embeddings-multilingual-e5-small";

// The model choice: multilingual when "model.onnx" and then "tokenizer.json" in its folder under
// `models_dir` are regular files, the English model otherwise.
const EmbedModel &resolve_model(const std::filesystem::path &models_dir);

// Masked mean pooling of `n` token vectors (token-major, EMBEDDING_DIM each) and L2
// normalisation, in 32-bit floats and index order. No unmasked token gives the zero vector.
std::vector<float> pool(std::span<const float> hidden, std::span<const std::int64_t> mask);

// The answer to a missing model, for every caller that embeds (indexing, search, mistakes, saved
// expressions) and for the health check: what is missing, where, and how to get it. `dir` is the
// folder the download fills and the program reads (the multilingual model's), never the shipped
// folder, which the learner has no way to fill.
std::string missing_model_text(const std::filesystem::path &dir);

// The English model's folder the program ships: "resources/embeddings" beside the executable when
// it holds a "model.onnx", else the source tree's folder of a development build.
std::filesystem::path default_model_dir();

class TextEmbedder;

// The model choice, the default folder and the embedder slot, each filled at most once. The
// program has one (service()); tests build their own over a models folder of their choice.
class EmbeddingService {
  public:
    explicit EmbeddingService(std::function<std::filesystem::path()> models_dir);
    ~EmbeddingService();
    EmbeddingService(const EmbeddingService &) = delete;
    EmbeddingService &operator=(const EmbeddingService &) = delete;

    // Records the English model's folder; the first call wins.
    void set_model_dir(const std::filesystem::path &dir);
    // The folder recorded by set_model_dir, if any.
    std::optional<std::filesystem::path> model_dir() const;
    // The active model, chosen at the first call for the life of the service.
    const EmbedModel &active_model();
    // missing_model_text of download_folder() while the active model's folder lacks "model.onnx"
    // or "tokenizer.json"; none when both are there (they may still fail to load).
    std::optional<std::string> missing_model();
    // One vector per text, in order, each text after the query or passage prefix. An empty list
    // touches no model file. Throws lumora::Error with the texts of the failures (the missing
    // model's own text when its files are not there).
    std::vector<std::vector<float>> embed(const std::vector<std::string> &texts, bool is_query);
    // embed() of one text; "empty embedding result" when no vector came back.
    std::vector<float> embed_one(const std::string &text, bool is_query);
    // Ends the loaded model: a run under way stops at the runtime's next step (its embed() fails
    // with the runtime's text) and the session with its threads ends once that run has returned,
    // or here when none runs. The program's exit calls it while the runtime's environment still
    // lives: left to the exit handlers, the session outlived the environment and its teardown
    // could wait for good on one of its threads. A later embed() loads the model afresh.
    void release();

    // What tests observe of the slot and the lock: embedders loaded (discarded ones included),
    // embedders installed in the slot, and the most model runs that ever overlapped.
    struct Stats {
        std::size_t loaded = 0, installed = 0, max_parallel_runs = 0;
    };
    Stats stats() const;

  private:
    std::shared_ptr<TextEmbedder> embedder();
    // Where the model download puts its files: kMultilingualFolder in the models folder.
    std::filesystem::path download_folder() const;
    // The active model's folder; none before set_model_dir for the English model.
    std::optional<std::filesystem::path> active_folder();

    std::function<std::filesystem::path()> models_dir_;
    std::once_flag default_once_;
    std::optional<std::filesystem::path> default_dir_;
    std::atomic<bool> default_set_{false};
    std::once_flag active_once_;
    const EmbedModel *active_ = nullptr;
    std::optional<std::filesystem::path> active_dir_;
    std::mutex slot_mutex_;
    std::shared_ptr<TextEmbedder> slot_;
    std::atomic<std::size_t> loaded_{0}, installed_{0}, running_{0}, max_running_{0};
};

// The program's service, over model_catalog::models_dir.
EmbeddingService &service();

// The program's service, as the rest of the program calls it.
void set_model_dir(const std::filesystem::path &dir);
const EmbedModel &active_model();
std::vector<std::vector<float>> embed(const std::vector<std::string> &texts, bool is_query);
std::vector<float> embed_one(const std::string &text, bool is_query);
std::optional<std::string> missing_model();

} // namespace lumora::text_embed
