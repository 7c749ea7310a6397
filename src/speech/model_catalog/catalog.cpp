/*
 * Holds a table of model rows, built once on first use, and answers lookups over it by id or
 * engine. A row's source variant decides which paths files() lists, and both the presence check
 * and the removal walk that list under the folder models_dir() gives. That folder is shared state
 * behind a mutex and the first value set wins, so set_models_dir has to run before code that reads
 * the folder, or that code gets the fallback. Engine names go to and from text and JSON through
 * one switch.
 */
#include "speech/model_catalog/catalog.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/error.hpp"
#include "base/paths.hpp"

namespace lumora::model_catalog {
namespace fs = std::filesystem;

namespace {

// Configuration of the table: the hub, the repositories' owners and their revisions. The whisper
// rows carry the SHA-1 that whisper.cpp publishes for each ggml file (its models/README.md); the
// other rows' revisions and digests are to be pinned here once they are verified against the hub;
// until then they carry the branch "main" and no digest.
constexpr const char *kHub = "https://huggingface.co";
constexpr const char *kRevision = "main";

// The path may hold folders, as "onnx/model_quantized.onnx" does; the parts are joined as they
// stand, with no escaping, so they must already be valid in a URL.
std::string hub_url(const char *owner, const char *repo, const std::string &path) {
    return std::string(kHub) + "/" + owner + "/" + repo + "/resolve/" + kRevision + "/" + path;
}

// The one file argument is both the name on disk and the last part of the URL, so the two cannot
// drift apart. The nullopt is the RAM minimum, which these rows leave unset.
CatalogModel whisper_row(const char *id, const char *name, const char *description,
                         const char *file, const char *sha1, std::uint32_t size, bool recommended) {
    return CatalogModel{id,          name,
                        description, Engine::Whisper,
                        file,        Digest::sha1(sha1),
                        size,        std::nullopt,
                        recommended, SingleSource{hub_url("ggerganov", "whisper.cpp", file)}};
}

// The first nullopt is the digest: without one, the finished download is moved into place with no
// comparison.
CatalogModel llm_row(const char *id, const char *name, const char *description, const char *repo,
                     const char *file, std::uint32_t size, std::uint8_t ram, bool recommended) {
    return CatalogModel{id,          name,
                        description, Engine::Llm,
                        file,        std::nullopt,
                        size,        ram,
                        recommended, SingleSource{hub_url("bartowski", repo, file)}};
}

std::vector<CatalogModel> build() {
    std::vector<CatalogModel> rows;
    rows.push_back(whisper_row(
        "tiny.en", "Whisper Tiny (EN)", "Fastest, lowest accuracy — good first download.",
        "ggml-tiny.en.bin", "c78c86eb1a8faa21b369bcd33207cc90d64ae9df", 75, true));
    rows.push_back(whisper_row("base.en", "Whisper Base (EN)", "Fast, decent accuracy.",
                               "ggml-base.en.bin", "137c40403d78fd54d454da0f9bd998f78703390c", 142,
                               false));
    rows.push_back(whisper_row("small.en", "Whisper Small (EN)", "Balanced speed and accuracy.",
                               "ggml-small.en.bin", "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022", 466,
                               false));
    rows.push_back(whisper_row("medium.en", "Whisper Medium (EN)", "Slower, higher accuracy.",
                               "ggml-medium.en.bin", "8c30f0e44ce9560643ebd10bbe50cd20eafd3723",
                               1457, false));
    rows.push_back(whisper_row("base", "Whisper Base (multilingual)",
                               "Fast, decent accuracy — any language.", "ggml-base.bin",
                               "465707469ff3a37a2b9b8d8f89f2f99de7299dac", 142, false));
    rows.push_back(whisper_row("small", "Whisper Small (multilingual)",
                               "Balanced speed and accuracy — any language.", "ggml-small.bin",
                               "55356645c2b361a969dfd0ef2c5a50d530afd8d5", 466, false));
    rows.push_back(whisper_row("medium", "Whisper Medium (multilingual)",
                               "Slower, higher accuracy — any language.", "ggml-medium.bin",
                               "fd9727b6e1217c2f614f9b698455c4ffd82463b4", 1533, false));
    rows.push_back(whisper_row("large-v3", "Whisper Large v3", "Best accuracy, multilingual.",
                               "ggml-large-v3.bin", "ad82bf6a9043ceed055076d0fd39f5f186ff8062",
                               3094, false));
    rows.push_back(llm_row("qwen35-4b-q4", "Qwen 3.5 4B (Q4_K_M)",
                           "Low-RAM chat model — works on 8 GB Macs.", "Qwen_Qwen3.5-4B-GGUF",
                           "Qwen_Qwen3.5-4B-Q4_K_M.gguf", 2873, 8, false));
    rows.push_back(llm_row("qwen35-9b-q4", "Qwen 3.5 9B (Q4_K_M)",
                           "Recommended — best balance of quality and speed.",
                           "Qwen_Qwen3.5-9B-GGUF", "Qwen_Qwen3.5-9B-Q4_K_M.gguf", 5883, 16, true));
    rows.push_back(llm_row("llama31-8b-q4", "Llama 3.1 8B (Q4_K_M)", "Alternative general model.",
                           "Meta-Llama-3.1-8B-Instruct-GGUF",
                           "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 4700, 12, false));
    // The voices are fetched one by one from the base URL and joined in the order of this list, so
    // reordering the names changes the layout of the pack. The last string is the pack's local
    // name and is not requested from the hub.
    rows.push_back(CatalogModel{
        "kokoro-v1", "Kokoro 82M (v1.0)", "Offline neural voice — 11 English voices.", Engine::Tts,
        "kokoro-v1_0.onnx", std::nullopt, 86, std::nullopt, true,
        KokoroBundleSource{
            hub_url("onnx-community", "Kokoro-82M-v1.0-ONNX", "onnx/model_quantized.onnx"),
            hub_url("onnx-community", "Kokoro-82M-v1.0-ONNX", "voices"),
            {"af_heart", "af_bella", "af_nicole", "af_sarah", "af_sky", "am_adam", "am_michael",
             "bf_emma", "bf_isabella", "bm_george", "bm_lewis"},
            "kokoro-voices.bin"}});
    // For a folder row the file list inside the source decides what is fetched and checked, not
    // the file name given here. The size matters too: 129 MB, or 135266304 bytes, is the total
    // that download progress is measured against.
    rows.push_back(CatalogModel{
        "multilingual-e5-small", "Multilingual embeddings (e5-small)",
        "Lets AI chat search your library across languages — ask in Korean, find English "
        "subtitles.",
        Engine::Embed, "model.onnx", std::nullopt, 129, std::nullopt, true,
        FolderSource{"embeddings-multilingual-e5-small",
                     {{hub_url("intfloat", "multilingual-e5-small", "onnx/model_quantized.onnx"),
                       "model.onnx", std::nullopt},
                      {hub_url("intfloat", "multilingual-e5-small", "tokenizer.json"),
                       "tokenizer.json", std::nullopt}}}});
    return rows;
}

// Guards g_dir, which can be set and read from different threads.
std::mutex g_dir_mu;
std::optional<fs::path> g_dir;

} // namespace

std::string_view engine_name(Engine e) {
    switch (e) {
    case Engine::Whisper:
        return "whisper";
    case Engine::Llm:
        return "llm";
    case Engine::Tts:
        return "tts";
    case Engine::Embed:
        return "embed";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast; it keeps
    // the function from ending without a return.
    return "whisper";
}

// Compares against engine_name, so the spellings live in one place. The match is exact, so
// "Whisper" finds nothing. A new engine has to be added to this list as well as to the switch, or
// its name would be written but not read back.
std::optional<Engine> parse_engine(std::string_view text) {
    for (Engine e : {Engine::Whisper, Engine::Llm, Engine::Tts, Engine::Embed})
        if (engine_name(e) == text)
            return e;
    return std::nullopt;
}

void to_json(nlohmann::json &j, Engine e) { j = std::string(engine_name(e)); }

// Throws the JSON library's own exceptions, so a bad engine fails like any other conversion error.
// The target is assigned last and keeps its old value when either check throws.
void from_json(const nlohmann::json &j, Engine &e) {
    if (!j.is_string())
        throw nlohmann::json::type_error::create(302, "expected a string for the engine", &j);
    auto parsed = parse_engine(j.get_ref<const std::string &>());
    if (!parsed)
        throw nlohmann::json::other_error::create(
            501,
            "unknown variant `" + j.get<std::string>() +
                "`, expected one of `whisper`, `llm`, `tts`, `embed`",
            &j);
    e = *parsed;
}

// Answers by source type: a bundle has its model and the locally built pack, a folder row has its
// listed files below the folder name, and a single source has just its own file.
std::vector<fs::path> CatalogModel::files() const {
    if (const auto *bundle = std::get_if<KokoroBundleSource>(&source))
        return {fs::path(file_name), fs::path(bundle->voices_file_name)};
    if (const auto *folder = std::get_if<FolderSource>(&source)) {
        std::vector<fs::path> out;
        for (const auto &f : folder->files)
            out.push_back(fs::path(folder->folder_name) / f.file_name);
        return out;
    }
    return {fs::path(file_name)};
}

// The language makes this first-use construction thread-safe. The rows are const and never move
// afterwards, so the pointers that find and for_engine hand out stay valid while the program runs.
const std::vector<CatalogModel> &catalog() {
    static const std::vector<CatalogModel> rows = build();
    return rows;
}

// Gives null for an unknown id, so callers must test the result before using it.
const CatalogModel *find(std::string_view id) {
    for (const auto &row : catalog())
        if (row.id == id)
            return &row;
    return nullptr;
}

std::vector<const CatalogModel *> for_engine(Engine e) {
    std::vector<const CatalogModel *> out;
    for (const auto &row : catalog())
        if (row.engine == e)
            out.push_back(&row);
    return out;
}

void set_models_dir(const fs::path &dir) {
    std::lock_guard lock(g_dir_mu);
    if (!g_dir)
        g_dir = dir;
}

// Returns a copy made under the lock. The fallback is not stored in g_dir, so a later
// set_models_dir still takes effect.
fs::path models_dir() {
    {
        std::lock_guard lock(g_dir_mu);
        if (g_dir)
            return *g_dir;
    }
    return fs::path(paths::home_env()) / "models";
}

// Looks at existence only, not at size or digest. That suffices for streamed files because they
// get their final name after the checks have passed. A lookup that fails with an error counts as
// missing.
bool is_fully_downloaded(const CatalogModel &row) {
    const fs::path dir = models_dir();
    for (const auto &rel : row.files()) {
        std::error_code ec;
        if (!fs::exists(dir / rel, ec))
            return false;
    }
    return true;
}

// An unknown id throws before any file is touched. After that the error code is overwritten and
// not read, so a file that is already gone does not stop the removal of the next one.
void remove_model(const std::string &id) {
    const CatalogModel *row = find(id);
    if (!row)
        throw Error("Unknown model: " + id);
    const fs::path dir = models_dir();
    std::error_code ec;
    for (const auto &rel : row->files())
        fs::remove(dir / rel, ec);
    if (const auto *folder = std::get_if<FolderSource>(&row->source)) {
        // remove() takes only an empty folder.
        fs::remove(dir / folder->folder_name, ec);
    }
}

} // namespace lumora::model_catalog
