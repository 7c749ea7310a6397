/*
 * Turns provider ids from command arguments into `Provider` values and runs the requested read or
 * write on the stored keys, the saved selection or the model listing. The commands that take an id
 * pass it through `known`, directly or by way of `entry_for`, so an unrecognised id throws before
 * anything is stored, removed or listed. No state is kept here: `provider_status` reads back what
 * the setting commands saved. The table at the end binds the command names to these functions.
 */
#include "commands/providers/provider.hpp"

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "commands/table.hpp"
#include "providers/catalog.hpp"
#include "providers/config.hpp"
#include "providers/listing.hpp"
#include "providers/llm/local_models.hpp"

namespace lumora::commands::provider {

namespace config = llm_provider::config;
using llm_provider::Provider;

namespace {

Provider known(const std::string &provider) {
    auto p = Provider::from_id(provider);
    if (!p)
        throw Error("unknown provider: " + provider);
    return *p;
}

// Only an absent text becomes null; an empty one stays an empty string.
Value nullable(const std::optional<std::string> &text) { return text ? Value(*text) : Value(); }

} // namespace

std::string_view entry_for(const std::string &provider) {
    const auto account = known(provider).key_account();
    if (!account)
        throw Error("provider " + provider + " has no API key");
    return *account;
}

// Reports for each key only whether one is stored, so no key text enters the reply.
Value provider_status() {
    const auto selection = config::load_active_selection();
    Value keys = Value::object();
    // Without a keyring (no secret service on the session bus, a locked store) the providers are
    // still reported, with no key found and the reason; the keyring is not asked again for each.
    std::optional<std::string> keyring_error;
    for (Provider p : {Provider::OpenAi, Provider::Anthropic, Provider::OpenRouter, Provider::Grok,
                       Provider::Gemini}) {
        std::optional<std::string> key;
        if (!keyring_error) {
            try {
                // The account is dereferenced without a check, so a provider added to the list
                // above must have one.
                key = config::get_provider_key(*p.key_account());
            } catch (const std::exception &e) {
                // Ends the lookups but not the loop: if the second provider's read throws, the
                // first keeps its result and the remaining ones are reported as false.
                keyring_error = e.what();
            }
        }
        // A stored key that is blank counts as no key.
        keys[std::string(p.id())] = key && !config::is_blank(*key);
    }
    // For the local provider the model is the resolved file path, and a model id in the saved
    // selection is ignored.
    const auto model =
        selection.provider == "local" ? llm::resolve_local_model_path() : selection.model_id;
    Value out = Value::object();
    out["active_provider"] = selection.provider;
    out["active_model"] = nullable(model);
    out["key_status"] = std::move(keys);
    if (keyring_error)
        out["keyring_error"] = "The keyring is unavailable, so stored API keys cannot be read (" +
                               *keyring_error + ")";
    return out;
}

// The provider is checked before the key, so an unknown provider with an empty key is reported as
// unknown. Surrounding whitespace is dropped: "  abc " is stored as "abc", and a key of spaces
// alone is refused.
void provider_set_key(const std::string &provider, const std::string &key) {
    const auto account = entry_for(provider);
    const std::string_view trimmed = utf8::trim(key);
    if (trimmed.empty())
        throw Error("API key is empty");
    config::set_provider_key(account, trimmed);
}

void provider_clear_key(const std::string &provider) {
    config::clear_provider_key(entry_for(provider));
}

void provider_set_active(const std::string &provider, const std::optional<std::string> &model_id) {
    const Provider p = known(provider);
    // Starts from an empty selection, so a missing or blank model id saves the provider without a
    // model instead of carrying over the earlier choice.
    config::ActiveSelection selection;
    selection.provider = provider;
    if (model_id && !config::is_blank(*model_id))
        selection.model_id = llm_provider::catalog::resolve_persisted_id(p, *model_id);
    config::save_active_selection(selection);
}

Value provider_list_models(const std::string &provider) {
    Value out = Value::array();
    for (const auto &m : llm_provider::list_models(known(provider))) {
        Value row = Value::object();
        row["id"] = m.id;
        row["label"] = m.label;
        row["status"] = llm_provider::catalog::status_name(m.status);
        row["capabilities"] = llm_provider::catalog::to_json(m.capabilities);
        // Null tells the caller that the window is not known, which a 0 would not.
        row["context_window"] = m.context_window ? Value(*m.context_window) : Value();
        out.push_back(std::move(row));
    }
    return out;
}

} // namespace lumora::commands::provider

namespace lumora::commands {

// The argument names pair with the function's parameters by position, so "modelId" fills
// `model_id`; reordering one side means reordering the other.
std::vector<CommandSpec> provider_commands() {
    using namespace provider;
    return {
        {"provider_status", Sync, FailureType::Text, handler(&provider_status)},
        {"provider_set_key", Sync, FailureType::Text,
         handler(&provider_set_key, {"provider", "key"})},
        {"provider_clear_key", Sync, FailureType::Text, handler(&provider_clear_key, {"provider"})},
        {"provider_set_active", Sync, FailureType::Text,
         handler(&provider_set_active, {"provider", "modelId"})},
        {"provider_list_models", Async, FailureType::Text,
         handler(&provider_list_models, {"provider"})},
    };
}

} // namespace lumora::commands
