#pragma once
// The catalogue of downloadable local models, the models folder and whether a model is present.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::model_catalog {

enum class Engine { Whisper, Llm, Tts, Embed };

// "whisper", "llm", "tts", "embed".
std::string_view engine_name(Engine e);
// The engine of one of those names; none for anything else.
std::optional<Engine> parse_engine(std::string_view text);
void to_json(nlohmann::json &j, Engine e);
void from_json(const nlohmann::json &j, Engine &e);

// The digest a downloaded file must match: SHA-256 where one is published, else SHA-1 (whisper.cpp
// publishes SHA-1 for its ggml files). Lower- or upper-case hexadecimal.
struct Digest {
    enum class Kind { Sha1, Sha256 };
    Kind kind = Kind::Sha256;
    std::string hex;
    static Digest sha1(std::string hex) { return {Kind::Sha1, std::move(hex)}; }
    static Digest sha256(std::string hex) { return {Kind::Sha256, std::move(hex)}; }
};

struct SingleSource {
    std::string url;
};
struct KokoroBundleSource {
    std::string model_url;
    std::string voices_base_url;
    std::vector<std::string> voice_names;
    std::string voices_file_name;
};
struct FolderFile {
    std::string url;
    std::string file_name;
    std::optional<Digest> digest;
};
struct FolderSource {
    std::string folder_name;
    std::vector<FolderFile> files;
};
using ModelSource = std::variant<SingleSource, KokoroBundleSource, FolderSource>;

struct CatalogModel {
    std::string id;
    std::string display_name;
    std::string description;
    Engine engine;
    std::string file_name;
    std::optional<Digest> digest;
    std::uint32_t size_mb = 0;
    std::optional<std::uint8_t> min_ram_gb;
    bool recommended = false;
    ModelSource source;

    // Paths relative to the models folder.
    std::vector<std::filesystem::path> files() const;
};

// The constant table, in its order.
const std::vector<CatalogModel> &catalog();
const CatalogModel *find(std::string_view id);
std::vector<const CatalogModel *> for_engine(Engine e);

// Set once by the setup step; later calls are ignored.
void set_models_dir(const std::filesystem::path &dir);
// The folder set above, else "models" under the home folder.
std::filesystem::path models_dir();

// Every file of the row exists under the models folder (a ".part" file never counts).
bool is_fully_downloaded(const CatalogModel &row);

// Removes the row's files (and the row's own folder when it is left empty); removal failures are
// ignored. Throws lumora::Error("Unknown model: {}").
void remove_model(const std::string &id);

} // namespace lumora::model_catalog
