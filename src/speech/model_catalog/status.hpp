#pragma once
// What the settings screen and the model wizard show: per engine, whether its program is present
// and which catalogue models are downloaded and in use; and a probe of the machine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/model_catalog/catalog.hpp"

namespace lumora::model_catalog::commands {

struct ModelEntry {
    std::string id;
    Engine engine = Engine::Whisper;
    std::string display_name;
    std::string description;
    std::uint32_t size_mb = 0;
    bool recommended = false;
    std::optional<std::uint8_t> min_ram_gb;
    bool downloaded = false;
    bool active = false;
    std::optional<std::string> path;
};
struct EngineSetup {
    Engine engine = Engine::Whisper;
    bool has_binary = false;
    std::vector<ModelEntry> models;
    // Whisper only ("offline_english", null when a ggml model is present): English still works
    // offline through the PocketSphinx model.
    std::optional<std::string> offline_english;
};
struct SystemInfo {
    std::uint32_t ram_gb = 0;
    bool apple_silicon = false;
    std::string chip;
    std::optional<std::string> gpu; // the graphics device; none without one
};
void to_json(nlohmann::ordered_json &j, const ModelEntry &v);
void to_json(nlohmann::ordered_json &j, const EngineSetup &v);
void to_json(nlohmann::ordered_json &j, const SystemInfo &v);

ModelEntry to_entry(const CatalogModel &row);
bool engine_has_binary(Engine engine);
// Whether an engine's program is present, as the engine itself finds it. The local LLM server and
// the local voice stand above this area, so each registers its probe at start-up
// (`llm::register_engine_probe`, `kokoro::register_engine_probe`); an engine without one counts
// as having no program.
void register_binary_probe(Engine engine, std::function<bool()> probe);

std::vector<EngineSetup> model_setup_status(std::optional<Engine> engine);
SystemInfo detect_system();
std::uint32_t system_ram_gb();

// ---- the probe's readers (Linux: /proc in place of sysctl and system_profiler) ----
// Whole GiB from the "MemTotal:" line of /proc/meminfo; 0 when absent or unreadable.
std::uint32_t parse_meminfo_ram_gb(std::string_view meminfo);
// The first "model name" of /proc/cpuinfo (or "Hardware"/"Model" on ARM boards), trimmed.
std::optional<std::string> parse_cpuinfo_chip(std::string_view cpuinfo);
// The remainder of the first "Chipset Model:" line, trimmed; none when absent or empty.
std::optional<std::string> parse_chipset_model(std::string_view text);

} // namespace lumora::model_catalog::commands
