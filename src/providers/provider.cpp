/*
 * Looks up the fixed facts of a back-end in one constant table and keeps a separate, replaceable
 * API root beside it. The enum's number serves as the index into both arrays, so a lookup needs no
 * search except when it starts from an id. The table never changes and is read without a lock,
 * while the replaced roots are shared between threads under one mutex. The config methods branch
 * on whether the provider is local and hand the local case to the model catalogue.
 */
#include "providers/provider.hpp"

#include <mutex>
#include <utility>

#include "base/utf8.hpp"

namespace lumora::llm_provider {

namespace {

struct Row {
    std::string_view id;
    std::string_view label;
    std::string_view account; // empty: no key
    Dialect dialect;
    std::string_view base_url;
};

// Row order must match the enum in the header: Anthropic is 3, so kRows[3] must be its row, or a
// key account and root would go to the wrong vendor.
constexpr std::array<Row, 6> kRows = {{
    {"local", "Local model", "", Dialect::OpenAiCompatible, "http://127.0.0.1:8081/v1"},
    {"openai", "OpenAI", "provider_key_openai", Dialect::OpenAiCompatible,
     "https://api.openai.com/v1"},
    {"openrouter", "OpenRouter", "provider_key_openrouter", Dialect::OpenAiCompatible,
     "https://openrouter.ai/api/v1"},
    {"anthropic", "Anthropic", "provider_key_anthropic", Dialect::AnthropicMessages,
     "https://api.anthropic.com/v1"},
    {"grok", "Grok", "provider_key_grok", Dialect::OpenAiCompatible, "https://api.x.ai/v1"},
    {"gemini", "Gemini", "provider_key_gemini", Dialect::OpenAiCompatible,
     "https://generativelanguage.googleapis.com/v1beta/openai"},
}};

std::mutex g_urls_mu;
std::array<std::optional<std::string>, 6> g_urls;

} // namespace

std::optional<Provider> Provider::from_id(std::string_view id) {
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (kRows[i].id == id)
            return Provider(static_cast<Value>(i));
    return std::nullopt;
}

std::string_view Provider::id() const { return kRows[v_].id; }
std::string_view Provider::label() const { return kRows[v_].label; }
Dialect Provider::dialect() const { return kRows[v_].dialect; }

std::optional<std::string_view> Provider::key_account() const {
    if (kRows[v_].account.empty())
        return std::nullopt;
    return kRows[v_].account;
}

std::string Provider::default_base_url() const {
    std::lock_guard lock(g_urls_mu);
    // An engaged empty string still counts as a replacement. The copy is made while the lock is
    // held, so a later replacement cannot touch it.
    if (const auto &url = g_urls[v_])
        return *url;
    return std::string(kRows[v_].base_url);
}

std::optional<std::string> set_default_base_url(Provider provider, std::optional<std::string> url) {
    std::lock_guard lock(g_urls_mu);
    // Swapping under one lock returns exactly the value replaced; passing it back in restores the
    // earlier state.
    return std::exchange(g_urls[provider], std::move(url));
}

llm::ParsedReply ProviderConfig::parse_text(std::string_view text) const {
    if (!provider.is_local())
        return {std::nullopt, std::string(utf8::trim(text))};
    return llm::ModelFamily::from_path(model).parse_response(text);
}

bool ProviderConfig::emits_thinking() const {
    return provider.is_local() && llm::ModelFamily::from_path(model) == llm::ModelFamily::Reasoning;
}

float ProviderConfig::default_temperature() const {
    return provider.is_local() ? llm::temperature_for(model) : 0.7f;
}

} // namespace lumora::llm_provider
