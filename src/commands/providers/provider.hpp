#pragma once
// The provider commands: which provider and model are active and which keys are stored, storing
// and removing a key, choosing the provider and model, and listing a provider's models. Failures
// answer their own text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"

namespace lumora::commands::provider {

// The provider's keychain account; throws "unknown provider: {}" or "provider {} has no API key".
std::string_view entry_for(const std::string &provider);

Value provider_status();
void provider_set_key(const std::string &provider, const std::string &key);
void provider_clear_key(const std::string &provider);
void provider_set_active(const std::string &provider, const std::optional<std::string> &model_id);
Value provider_list_models(const std::string &provider);

} // namespace lumora::commands::provider

namespace lumora::commands {
std::vector<CommandSpec> provider_commands();
}
