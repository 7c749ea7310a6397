#pragma once
// The six model back-ends and the settings one model call runs with.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/llm/local_models.hpp"

namespace lumora::llm_provider {

// The two request forms the back-ends speak.
enum class Dialect : std::uint8_t { OpenAiCompatible, AnthropicMessages };

// A back-end; the member's number is its code. The id names it in files, arguments and keychain
// accounts, the label in every message for the learner.
class Provider {
  public:
    enum Value : std::uint8_t { Local, OpenAi, OpenRouter, Anthropic, Grok, Gemini };
    constexpr Provider(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    // Exact, case-sensitive, untrimmed.
    static std::optional<Provider> from_id(std::string_view id);

    std::string_view id() const;    // "local", "openai", ...
    std::string_view label() const; // "Local model", "OpenAI", ...
    // "provider_key_openai" ...; none for the local provider, which has no key.
    std::optional<std::string_view> key_account() const;
    Dialect dialect() const;
    bool is_local() const { return v_ == Local; }
    // The root of its API unless the selection names another (see set_default_base_url).
    std::string default_base_url() const;

  private:
    Value v_;
};

inline constexpr std::array<Provider, 6> kProviders = {Provider::Local,      Provider::OpenAi,
                                                       Provider::OpenRouter, Provider::Anthropic,
                                                       Provider::Grok,       Provider::Gemini};

// The one place the back-ends' API roots are set: the vendors' public roots and the local server
// by default. Replacing one (nullopt: the default again) points every later call at another
// server; tests point them at 127.0.0.1. Answers the replacement set before (nullopt: none).
std::optional<std::string> set_default_base_url(Provider provider, std::optional<std::string> url);

// The settings of one model call, resolved afresh for each (config::resolve_active_config).
struct ProviderConfig {
    std::string base_url;
    // A cloud provider's model id, or the local model file's path (or the placeholder "local").
    std::string model;
    std::optional<std::string> api_key; // as stored, untrimmed; never for the local provider
    Provider provider = Provider::Local;

    // The reasoning text and the answer: for a cloud provider no reasoning and the text trimmed;
    // for the local provider the split of the model's family.
    llm::ParsedReply parse_text(std::string_view text) const;
    // Whether tools may be offered to the model (the model catalogue's flags).
    bool can_call_tools() const;
    // True only for a local model of the reasoning family.
    bool emits_thinking() const;
    // 0.7 for a cloud provider; the local model's own temperature.
    float default_temperature() const;
};

} // namespace lumora::llm_provider
