#pragma once
// What the provider layer knows of cloud models without asking anybody: a constant registry per
// vendor, name heuristics for models no registry knows, the assembly of the list the learner
// picks from, the id saved for a chosen model, and the check that refuses a request the model
// cannot serve before anything is sent. Pure functions of their arguments and the tables. Ids are
// compared ASCII case-insensitively, and "lower-cased" means ASCII lower-casing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/provider.hpp"

namespace lumora::llm_provider::catalog {

struct ModelCapabilities {
    bool text_generation = true;
    bool vision = true;
    bool structured_output = true;
    bool tool_calling = true;
    bool streaming = true;
    bool reasoning = false;
    bool operator==(const ModelCapabilities &) const = default;
};

// The order is the list's sort order.
enum class ModelStatus : std::uint8_t { Recommended, Supported, Legacy, Deprecated };
// "recommended", "supported", "legacy", "deprecated"
std::string_view status_name(ModelStatus status);

// A row of a constant registry.
struct RegistryEntry {
    std::string_view id; // sent to the vendor
    std::string_view label;
    std::span<const std::string_view> aliases;
    std::optional<std::uint64_t> context_window;
    ModelCapabilities capabilities;
    ModelStatus status;
};

// One model of the list the learner picks from.
struct AiModel {
    std::string id;
    std::string label;
    ModelStatus status = ModelStatus::Supported;
    ModelCapabilities capabilities;
    std::optional<std::uint64_t> context_window;
    bool operator==(const AiModel &) const = default;
};

// One row of a vendor's model listing.
struct DiscoveredModel {
    std::string id;
    std::optional<std::string> display_name;
};

// The provider's registry in stored order; empty for "local" and "openrouter".
std::span<const RegistryEntry> registry(Provider provider);

// The first row whose id or alias equals `id`, else the first that equals it without its date
// suffix.
const RegistryEntry *lookup(Provider provider, std::string_view id);
// The id without a trailing "-YYYY-MM-DD" (the digits unchecked as a date), or none.
std::optional<std::string_view> strip_iso_date_suffix(std::string_view id);
// The id without a trailing "-YYYYMMDD" whose dash is not the first character, or none.
std::optional<std::string_view> strip_compact_date_suffix(std::string_view id);
// The date text of a dated id ("2024-08-06", "20251001"), or "".
std::string_view snapshot_recency(std::string_view id);
ModelCapabilities infer_capabilities(std::string_view id);
// False for ids naming embedding, speech, image, moderation and other non-chat models.
bool looks_like_chat_model(std::string_view id);
// The canonical registry id that `id` names through an alias or a date suffix, in any registry.
std::optional<std::string_view> registry_for_alias(std::string_view id);
// The registry row's id when the registry knows the model, else `id` unchanged.
std::string resolve_persisted_id(Provider provider, std::string_view id);
AiModel overlay(Provider provider, DiscoveredModel model);
// Without a listing, the registry (less deprecated rows); with one (even empty), the listing
// filtered to chat models, placed in the registry, with aliases and dated snapshots collapsed.
// Sorted by status, then by lower-cased label.
std::vector<AiModel> assemble(Provider provider,
                              std::optional<std::vector<DiscoveredModel>> listing);
// Refuses, before any request, what the model cannot serve. Throws lumora::Error with the message.
void preflight(Provider provider, std::string_view id, bool json_mode, bool streaming);

// {"text_generation", "vision", "structured_output", "tool_calling", "streaming", "reasoning"}
nlohmann::ordered_json to_json(const ModelCapabilities &capabilities);

} // namespace lumora::llm_provider::catalog
