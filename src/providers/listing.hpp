#pragma once
// The models a provider offers: the local model files, or a vendor's own listing merged with the
// catalogue. Nothing of the vendor's side is ever reported: without a key, or when the vendor
// cannot be asked or answers wrongly, the catalogue's own rows stand.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "providers/catalog.hpp"

namespace lumora::llm_provider {

inline constexpr std::chrono::milliseconds kListingLimit{15'000};

// GET "{default base URL}/models" with the key; the rows in the vendor's order, or none on any
// failure (also when the base URL is neither https nor loopback, so the key never travels in the
// clear). `limit` bounds the whole request.
std::optional<std::vector<catalog::DiscoveredModel>>
fetch_model_listing(Provider provider, const std::string &key,
                    std::chrono::milliseconds limit = kListingLimit);

// The ".gguf" files directly in "models" under the home folder, sorted, as models of the list.
std::vector<catalog::AiModel> local_gguf_models();

// The list for a provider: local_gguf_models() for the local provider; for a cloud one the
// catalogue's assembly over the vendor's listing when the keychain holds a key and the vendor
// answers, else over none.
std::vector<catalog::AiModel> list_models(Provider provider,
                                          std::chrono::milliseconds limit = kListingLimit);

} // namespace lumora::llm_provider
