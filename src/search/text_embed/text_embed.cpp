/*
 * Turns texts into unit-length sentence vectors with a local ONNX model. A service chooses the
 * model and its folder, loads a session with its tokenizer at the first non-empty request and
 * keeps both in a mutex-guarded slot. Each text then passes through prefix, tokenizer, session and
 * pooling, under a lock that belongs to the loaded embedder. release() empties the slot and
 * interrupts a run without waiting for that lock. The English model needs set_model_dir() before
 * the first embedding, while the multilingual one is found in the models folder.
 */
#include "search/text_embed/text_embed.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "base/error.hpp"
#include "base/outside_files.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "search/text_embed/tokenizer.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "speech/onnx_runtime.hpp"

#ifndef LUMORA_DEV_EMBEDDINGS_DIR
// Being relative, this fallback is resolved against the working directory of the process.
#define LUMORA_DEV_EMBEDDINGS_DIR "resources/embeddings"
#endif

namespace lumora::text_embed {

namespace fs = std::filesystem;

// The empty passage prefix means stored text is embedded as it stands, and just the queries carry
// an instruction.
const EmbedModel kBgeSmallEn{"bge-small-en-v1.5",
                             "Represent this sentence for searching relevant passages: ", "", 1.0f};
// The trailing spaces matter, since embed() joins prefix and text with nothing between: "query: "
// and "cat" give "query: cat".
const EmbedModel kMultilingualE5Small{"multilingual-e5-small", "query: ", "passage: ", 0.5f};

namespace {
// The position limit of a model whose input length is not fixed (both models' own limit).
constexpr std::size_t kDefaultPositions = 512;
// A multilingual tokenizer.json is about 17 MB.
constexpr std::uint64_t kMaxTokenizerBytes = 64ull << 20;

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_regular(const fs::path &p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}
} // namespace

// One of the two files alone is not enough, so an incomplete folder leaves the English model in
// use. The result refers to a namespace-level constant, which lets callers keep its address and
// compare it.
const EmbedModel &resolve_model(const fs::path &models_dir) {
    const fs::path dir = models_dir / kMultilingualFolder;
    if (is_regular(dir / "model.onnx") && is_regular(dir / "tokenizer.json"))
        return kMultilingualE5Small;
    return kBgeSmallEn;
}

// Averages the rows whose mask is not 0 and divides by the Euclidean length. Two kept tokens
// starting (3, 0) and (3, 8), with zeros after that, have the mean (3, 4) and the length 5, so the
// result starts (0.6, 0.8). `hidden` must hold mask.size() * EMBEDDING_DIM floats; run() checks
// that before calling.
std::vector<float> pool(std::span<const float> hidden, std::span<const std::int64_t> mask) {
    std::vector<float> sum(EMBEDDING_DIM, 0.0f);
    float count = 0.0f;
    for (std::size_t j = 0; j < mask.size(); ++j) {
        // Padding has mask 0; counting it would pull the mean towards filler tokens.
        if (mask[j] == 0)
            continue;
        // Rows lie one after another, so token 2 starts at float 768.
        const float *row = hidden.data() + j * EMBEDDING_DIM;
        for (std::size_t d = 0; d < EMBEDDING_DIM; ++d)
            sum[d] += row[d];
        count += 1.0f;
    }
    if (count > 0.0f)
        for (float &v : sum)
            v /= count;
    float squares = 0.0f;
    for (float v : sum)
        squares += v * v;
    // A zero vector has no direction, and dividing by its length would fill it with NaN.
    if (squares > 0.0f) {
        const float norm = std::sqrt(squares);
        for (float &v : sum)
            v /= norm;
    }
    return sum;
}

// Looks for model.onnx alone, and returns the development folder unchecked; missing files show up
// later, in missing_model() or embedder().
fs::path default_model_dir() {
    try {
        fs::path shipped = paths::executable_dir() / "resources" / "embeddings";
        if (is_regular(shipped / "model.onnx"))
            return shipped;
    } catch (const std::exception &) {
        // No resource folder: the development folder below.
    }
    return fs::path(LUMORA_DEV_EMBEDDINGS_DIR);
}

// The loaded model: one session, its tokenizer and the name of its first output.
class TextEmbedder {
  public:
    // Each loading step turns its failure into an Error that names the step. A throw leaves no
    // object behind, so the service's slot stays empty and a later embed() tries again.
    explicit TextEmbedder(const fs::path &dir) {
        Ort::Env *env = nullptr;
        // Starts without a runtime object, so that creating the real one happens inside the try
        // and its failure gets that step's text.
        Ort::SessionOptions options{nullptr};
        try {
            env = &onnx_runtime::env();
            options = Ort::SessionOptions();
            run_options_ = Ort::RunOptions();
        } catch (const std::exception &e) {
            throw Error::with_context("Failed to create ONNX session builder", e);
        }
        try {
            session_ = std::make_unique<Ort::Session>(*env, (dir / "model.onnx").c_str(), options);
        } catch (const std::exception &e) {
            throw Error::with_context("Failed to load embedding model.onnx", e);
        }
        try {
            tokenizer_ = std::make_unique<Tokenizer>(Tokenizer::from_json(
                outside_files::read_regular(dir / "tokenizer.json", kMaxTokenizerBytes)));
        } catch (const std::exception &e) {
            throw Error(fmt::format("Failed to load tokenizer.json: {}", e.what()));
        }
        if (session_->GetOutputCount() == 0)
            throw Error("embedding model has no outputs");
        Ort::AllocatorWithDefaultOptions alloc;
        // Copied into a string because the runtime's own buffer is freed at the end of this
        // statement.
        output_name_ = session_->GetOutputNameAllocated(0, alloc).get();
        // A file that declares no truncation is cut at the model's position limit, so one long
        // text cannot fail a whole batch.
        if (!tokenizer_->declares_truncation())
            tokenizer_->set_fallback_max_length(position_limit());
    }

    // Held by embed() over its whole list of texts, so two lists never interleave on one embedder.
    std::mutex lock;

    // Runs one text; the caller holds `lock`.
    std::vector<float> run(const std::string &text) {
        Encoding enc;
        try {
            enc = tokenizer_->encode(text);
        } catch (const std::exception &e) {
            throw Error(fmt::format("tokenize failed: {}", e.what()));
        }
        const std::size_t n = enc.ids.size();
        try {
            auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(n)};
            // The tensors point into `enc` without copying, so its three vectors must stay alive
            // and unchanged until Run() returns.
            std::array<Ort::Value, 3> inputs{
                Ort::Value::CreateTensor<std::int64_t>(mem, enc.ids.data(), n, shape.data(), 2),
                Ort::Value::CreateTensor<std::int64_t>(mem, enc.attention_mask.data(), n,
                                                       shape.data(), 2),
                Ort::Value::CreateTensor<std::int64_t>(mem, enc.type_ids.data(), n, shape.data(),
                                                       2)};
            // Names pair with `inputs` by position; both lists must keep the same order.
            const char *input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
            const char *output_names[] = {output_name_.c_str()};
            auto out = session_->Run(run_options_, input_names, inputs.data(), 3, output_names, 1);
            auto &hidden = out.front();
            if (!hidden.IsTensor() || hidden.GetTensorTypeAndShapeInfo().GetElementType() !=
                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                throw Error("extract last_hidden_state", {"the output is not a float tensor"});
            // Requires one row per token: 7 tokens need 2688 floats. An output already pooled to
            // 384 floats is thereby refused for any text of more than one token.
            const std::size_t count = hidden.GetTensorTypeAndShapeInfo().GetElementCount();
            if (count != n * EMBEDDING_DIM)
                throw Error(fmt::format("unexpected output len {} (seq={}, dim={})", count, n,
                                        EMBEDDING_DIM));
            return pool({hidden.GetTensorData<float>(), count}, enc.attention_mask);
        } catch (const Error &) {
            // Errors raised above keep their own text and context instead of being rebuilt from
            // what() below.
            throw;
        } catch (const std::exception &e) {
            throw Error(e.what()); // the runtime's own error
        }
    }

    // Ends a run under way (and every later one) at the runtime's next step; safe from any
    // thread, without the lock the run holds.
    void terminate() { run_options_.SetTerminate(); }

  private:
    // The static length of "input_ids", else the limit both models have.
    std::size_t position_limit() const {
        // A dimension that is not fixed is reported as a negative size, so the shape [-1, 512]
        // gives 512 while [-1, -1] falls through to the default.
        for (std::size_t i = 0; i < session_->GetInputCount(); ++i) {
            Ort::AllocatorWithDefaultOptions alloc;
            if (std::string(session_->GetInputNameAllocated(i, alloc).get()) != "input_ids")
                continue;
            auto shape = session_->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
            if (shape.size() >= 2 && shape[1] > 0)
                return static_cast<std::size_t>(shape[1]);
        }
        return kDefaultPositions;
    }

    std::unique_ptr<Ort::Session> session_;
    // Shared by every run, so that terminate() reaches the one under way.
    Ort::RunOptions run_options_{nullptr};
    std::unique_ptr<Tokenizer> tokenizer_;
    std::string output_name_;
};

// Stores the callable without calling it, so building a service touches no folder.
EmbeddingService::EmbeddingService(std::function<fs::path()> models_dir)
    : models_dir_(std::move(models_dir)) {}
EmbeddingService::~EmbeddingService() = default;

// The path is written before the flag's release store, so a reader that sees the flag also sees
// the complete path and needs no lock.
void EmbeddingService::set_model_dir(const fs::path &dir) {
    std::call_once(default_once_, [&] {
        default_dir_ = dir;
        default_set_.store(true, std::memory_order_release);
    });
}

std::optional<fs::path> EmbeddingService::model_dir() const {
    if (!default_set_.load(std::memory_order_acquire))
        return std::nullopt;
    return default_dir_;
}

// If models_dir_ throws, the once flag stays unset and the next call tries again. After a success
// the choice is fixed, so a model installed later is used only by a new service.
const EmbedModel &EmbeddingService::active_model() {
    std::call_once(active_once_, [this] {
        const fs::path models = models_dir_();
        active_ = &resolve_model(models);
        if (active_ == &kMultilingualE5Small)
            active_dir_ = models / kMultilingualFolder;
    });
    return *active_;
}

std::string missing_model_text(const fs::path &dir) {
    return fmt::format(
        "No embedding model is installed, so search by meaning cannot work: model.onnx and "
        "tokenizer.json are missing from {}. Download \"Multilingual embeddings (e5-small)\" "
        "among the models in Settings, then restart the app. Keyword search works without it.",
        utf8::lossy(dir.native()));
}

// active_model() must come first: active_dir_ is filled inside its call_once, and stays empty for
// the English model.
std::optional<fs::path> EmbeddingService::active_folder() {
    active_model();
    if (active_dir_)
        return active_dir_;
    if (default_set_.load(std::memory_order_acquire))
        return default_dir_;
    return std::nullopt;
}

fs::path EmbeddingService::download_folder() const { return models_dir_() / kMultilingualFolder; }

// None can also mean that no folder was recorded; embedder() reports that case as an error.
std::optional<std::string> EmbeddingService::missing_model() {
    const auto dir = active_folder();
    if (!dir)
        return std::nullopt;
    if (is_regular(*dir / "model.onnx") && is_regular(*dir / "tokenizer.json"))
        return std::nullopt;
    return missing_model_text(download_folder());
}

// Returns the slot's embedder or loads one. Shared ownership lets a caller finish with it after
// release() has emptied the slot. If just one of the two files is there, loading goes ahead and
// the constructor's error names the step that failed.
std::shared_ptr<TextEmbedder> EmbeddingService::embedder() {
    {
        std::lock_guard guard(slot_mutex_);
        if (slot_)
            return slot_;
    }
    const auto folder = active_folder();
    if (!folder)
        throw Error("text_embed::set_model_dir was never called");
    const fs::path dir = *folder;
    // No files at all is the learner's to mend, and said so: not a load failure.
    if (!is_regular(dir / "model.onnx") && !is_regular(dir / "tokenizer.json"))
        throw Error(missing_model_text(download_folder()));
    // Loading runs outside the slot's lock: two first calls may both load, and the first to
    // finish fills the slot while the other drops its copy.
    auto loaded = std::make_shared<TextEmbedder>(dir);
    loaded_.fetch_add(1);
    // The slot is tested again because another thread may have filled it during the load.
    // Returning the slot's copy gives both callers the same embedder, and so the same lock.
    std::lock_guard guard(slot_mutex_);
    if (!slot_) {
        slot_ = std::move(loaded);
        installed_.fetch_add(1);
    }
    return slot_;
}

std::vector<std::vector<float>> EmbeddingService::embed(const std::vector<std::string> &texts,
                                                        bool is_query) {
    if (texts.empty())
        return {};
    // Declared before `hold`, so the mutex is unlocked before this reference, possibly the last
    // one, can destroy the embedder that contains it.
    auto model = embedder();
    const EmbedModel &row = active_model();
    const std::string_view prefix = is_query ? row.query_prefix : row.passage_prefix;
    std::lock_guard hold(model->lock);
    const std::size_t now = running_.fetch_add(1) + 1;
    // Raises the maximum to `now` unless it is already as high. A failed exchange reloads `seen`,
    // so the comparison is repeated against the current value.
    for (std::size_t seen = max_running_.load(); now > seen;)
        if (max_running_.compare_exchange_weak(seen, now))
            break;
    // Lowers the counter on an exception too, when a run fails halfway through the list.
    struct Done {
        std::atomic<std::size_t> &running;
        ~Done() { running.fetch_sub(1); }
    } done{running_};
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    std::string input;
    for (const auto &text : texts) {
        input.assign(prefix);
        input += text;
        out.push_back(model->run(input));
    }
    return out;
}

std::vector<float> EmbeddingService::embed_one(const std::string &text, bool is_query) {
    auto out = embed({text}, is_query);
    if (out.empty())
        throw Error("empty embedding result");
    return std::move(out.front());
}

// The slot is emptied under its mutex, but terminate() is called outside it. The stop request
// stays set on that embedder, so the remaining texts of an interrupted list fail as well; a later
// embed() finds an empty slot and loads a new one.
void EmbeddingService::release() {
    std::shared_ptr<TextEmbedder> gone;
    {
        std::lock_guard guard(slot_mutex_);
        gone = std::move(slot_);
    }
    if (!gone)
        return;
    gone->terminate();
    // The last holder ends the session: here, or the run under way as it returns.
}

// The counters are read one by one, so under load they need not describe the same moment.
EmbeddingService::Stats EmbeddingService::stats() const {
    return {loaded_.load(), installed_.load(), max_running_.load()};
}

// Built at the first call, which the language makes thread-safe for a local static.
EmbeddingService &service() {
    static EmbeddingService s([] { return model_catalog::models_dir(); });
    return s;
}

void set_model_dir(const fs::path &dir) { service().set_model_dir(dir); }
const EmbedModel &active_model() { return service().active_model(); }
std::vector<std::vector<float>> embed(const std::vector<std::string> &texts, bool is_query) {
    return service().embed(texts, is_query);
}
std::vector<float> embed_one(const std::string &text, bool is_query) {
    return service().embed_one(text, is_query);
}
std::optional<std::string> missing_model() { return service().missing_model(); }

} // namespace lumora::text_embed
