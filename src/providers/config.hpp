#pragma once
// The learner's choice of provider and model ("active_provider.json" in ".config/lumora" under
// the home folder), the settings of the next model call resolved from it, and the secrets kept in
// the keychain: provider keys, and under account names of their own the connector and
// notification secrets, all in one namespace of the service "com.lumora", apart from the sign-in
// session's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "providers/provider.hpp"

namespace lumora::llm_provider::config {

inline constexpr std::string_view kActiveProviderFile = "active_provider.json";
inline constexpr std::string_view kSecretNamespace = "llm-provider";

struct ActiveSelection {
    std::string provider = "local"; // an id as the interface sent it; not validated
    std::optional<std::string> model_id;
    std::optional<std::string> base_url; // replaces the provider's default when not blank

    // No text, or text that does not read as a selection: the local default.
    static ActiveSelection from_json_opt(const std::optional<std::string> &text);
    // The file's form: the three members in order, absent ones null, two-space indentation, no
    // line end after the closing brace.
    std::string to_json() const;
    bool operator==(const ActiveSelection &) const = default;
};

// The selection file's path; its folder is created on the way (a failure is ignored).
std::filesystem::path active_provider_file();
// The stored selection, or the local default when there is no readable file.
ActiveSelection load_active_selection();
// Replaces the file through a temporary renamed over it, one save at a time, so a crash or two
// saves at once never leave a torn file that would read as the local default. Throws
// lumora::Error "write: {}".
void save_active_selection(const ActiveSelection &selection);

// The settings of the next model call, read afresh from the file and the keychain each time.
// Throws lumora::Error: "unknown provider: {}", "No API key set for {}. Add it in Settings → AI
// Providers.", "No model selected for {}.", or a keychain failure's text.
ProviderConfig resolve_active_config();

// The secret of `account`; nullopt when the keychain has no such item. A failure of the keychain
// is never taken for a missing item: it throws lumora::Error "keyring entry: {}" or
// "keyring get: {}".
std::optional<std::string> get_provider_key(std::string_view account);
// Replaces any earlier secret. Throws "keyring entry: {}", "keyring set: {}".
void set_provider_key(std::string_view account, std::string_view secret);
// Removing an item that does not exist succeeds. Throws "keyring entry: {}", "keyring clear: {}".
void clear_provider_key(std::string_view account);

// White space only, or nothing: a key or model id that counts as not given.
bool is_blank(std::string_view text);

} // namespace lumora::llm_provider::config
