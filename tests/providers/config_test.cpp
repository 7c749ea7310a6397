/*
 * Checks how the saved provider selection, the stored API keys and the local model files combine
 * into the configuration that a completion call uses. Most tests write a selection file into a
 * temporary home, put keys into an in-memory keychain, and then compare the resolved configuration
 * or the exact error text. The rest cover the form of the selection file, the parsing and
 * temperature defaults of a configuration, and the provider table. One last test stores keys in a
 * real secret service and therefore asks for a private keyring first.
 */
#include <gtest/gtest.h>

#include "platform/keychain.hpp"
#include "providers/config.hpp"
#include "providers/llm/local_models.hpp"
#include "support/memory_keychain.hpp"
#include "support/private_keyring.hpp"
#include "support/test_support.hpp"

namespace lumora::llm_provider::config {
namespace {

namespace fs = std::filesystem;

// Keys set through the provider functions land in this keychain, where tests can read them back
// directly. The order of the members matters: models is built from home.path(), so home has to be
// declared before it.
struct ProviderConfigTest : ::testing::Test {
    test::TempHome home;
    test::MemoryKeychain keychain;
    fs::path models = home.path() / "models";

    // No text means no file at all, which differs from an empty one. The error code overload keeps
    // the removal quiet when there is nothing to remove.
    void write_selection(const std::optional<std::string> &text) {
        std::error_code ec;
        fs::remove(active_provider_file(), ec);
        if (text)
            test::write_file(active_provider_file(), *text);
    }
    std::string resolve_error() {
        return test::error_of([] { resolve_active_config(); });
    }
};

TEST_F(ProviderConfigTest, ResolveActiveConfig) {
    // What comes out: base URL, model, key; or the error text.
    struct Case {
        const char *name;
        std::optional<std::string> file;
        std::optional<std::string> openai_key;
        std::string base_url, model, error;
        std::optional<std::string> api_key;
    };
    // The result when no selection can be read: a missing file, broken JSON or a missing provider
    // falls back to the local model, without a key even though one for OpenAI is stored. A
    // provider id that is present but unknown is an error instead.
    const std::string local_url = "http://127.0.0.1:8081/v1";
    const std::string openai_url = Provider(Provider::OpenAi).default_base_url();
    // Values are checked with spaces ignored but handed on as stored: " sk " keeps its spaces,
    // while a key of spaces counts as missing and a blank base URL gives the default. In the row
    // "neither" the key is reported, so the key is checked before the model.
    const Case cases[] = {
        {"no file", std::nullopt, "sk", local_url, "local", "", {}},
        {"bad JSON", "{not json", "sk", local_url, "local", "", {}},
        {"no provider", R"({"model_id":"gpt-4o"})", "sk", local_url, "local", "", {}},
        {"wrong case",
         R"({"provider":"OpenAI","model_id":"gpt-4o"})",
         "sk",
         "",
         "",
         "unknown provider: OpenAI",
         {}},
        {"blank base URL", R"({"provider":"openai","model_id":"gpt-4o","base_url":"  "})", "sk",
         openai_url, "gpt-4o", "", "sk"},
        {"own base URL", R"({"provider":"openai","model_id":"gpt-4o","base_url":"http://h/v1/"})",
         " sk ", "http://h/v1/", "gpt-4o", "", " sk "},
        {"local ignores the model id",
         R"({"provider":"local","model_id":"gpt-4o"})",
         "sk",
         local_url,
         "local",
         "",
         {}},
        {"key of spaces",
         R"({"provider":"openai","model_id":"gpt-4o"})",
         "   ",
         "",
         "",
         "No API key set for openai. Add it in Settings → AI Providers.",
         {}},
        {"null model",
         R"({"provider":"openai","model_id":null})",
         "sk",
         "",
         "",
         "No model selected for openai.",
         {}},
        {"neither",
         R"({"provider":"openai"})",
         std::nullopt,
         "",
         "",
         "No API key set for openai. Add it in Settings → AI Providers.",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_selection(c.file);
        // The keychain lasts for the whole test, so a row without a key has to remove the one that
        // an earlier row stored.
        if (c.openai_key)
            set_provider_key("provider_key_openai", *c.openai_key);
        else
            clear_provider_key("provider_key_openai");
        if (!c.error.empty()) {
            EXPECT_EQ(resolve_error(), c.error);
            continue;
        }
        const auto config = resolve_active_config();
        EXPECT_EQ(config.base_url, c.base_url);
        EXPECT_EQ(config.model, c.model);
        EXPECT_EQ(config.api_key, c.api_key);
    }
}

TEST_F(ProviderConfigTest, LocalModelFallsBackFromSavedToDefaultToPlaceholder) {
    // The model id "x" has no effect for the local provider. The three results follow the files:
    // no models folder gives "local", b.gguf alone is picked as the default, and a saved choice
    // wins over it.
    write_selection(R"({"provider":"local","model_id":"x"})");
    EXPECT_EQ(resolve_active_config().model, "local");
    fs::create_directories(models);
    test::write_file(models / "b.gguf", "x");
    EXPECT_EQ(resolve_active_config().model, (models / "b.gguf").string());
    test::write_file(models / "saved.gguf", "x");
    llm::save_selected_model((models / "saved.gguf").string());
    const auto config = resolve_active_config();
    EXPECT_EQ(config.model, (models / "saved.gguf").string());
    EXPECT_EQ(config.provider, Provider::Local);
    EXPECT_EQ(config.api_key, std::nullopt);
}

TEST_F(ProviderConfigTest, KeychainFailureIsNotAMissingKey) {
    write_selection(R"({"provider":"anthropic","model_id":"claude-opus-5"})");
    // The failure stays on until it is reset below. The same selection then reports a missing key,
    // which shows that a locked keychain is not mistaken for one without an entry.
    keychain.fail_with("the service is locked");
    EXPECT_EQ(resolve_error(), "keyring get: the service is locked");
    EXPECT_EQ(test::error_of([] { set_provider_key("provider_key_grok", "k"); }),
              "keyring set: the service is locked");
    EXPECT_EQ(test::error_of([] { clear_provider_key("provider_key_grok"); }),
              "keyring clear: the service is locked");
    keychain.fail_with(std::nullopt);
    EXPECT_EQ(resolve_error(), "No API key set for anthropic. Add it in Settings → AI Providers.");
    EXPECT_EQ(test::error_of([] { get_provider_key(""); }),
              "keyring entry: the account name is empty");
    // Keys live in a namespace of their own, apart from the sign-in session's.
    set_provider_key("provider_key_anthropic", "a1");
    set_provider_key("provider_key_anthropic", "a2");
    // The second set replaced the first, as one entry with the value "a2" remains. Clearing twice
    // below must also work, since removing an absent key is not an error.
    EXPECT_EQ(keychain.size(), 1u);
    EXPECT_EQ(keychain.get({"llm-provider", "provider_key_anthropic"}), "a2");
    EXPECT_EQ(keychain.get({"interface-session", "provider_key_anthropic"}), std::nullopt);
    clear_provider_key("provider_key_anthropic");
    clear_provider_key("provider_key_anthropic");
    EXPECT_EQ(get_provider_key("provider_key_anthropic"), std::nullopt);
}

TEST_F(ProviderConfigTest, SelectionFileForm) {
    ActiveSelection s{"openai", "gpt-4o", std::nullopt};
    // The file is compared byte for byte: indented by two spaces, members in this order rather
    // than sorted, an absent base URL written as null, and no newline at the end.
    save_active_selection(s);
    EXPECT_EQ(
        test::read_file(active_provider_file()),
        "{\n  \"provider\": \"openai\",\n  \"model_id\": \"gpt-4o\",\n  \"base_url\": null\n}");
    EXPECT_EQ(load_active_selection(), s);
    // Unknown members are ignored, and a missing member reads the same as null.
    EXPECT_EQ(ActiveSelection::from_json_opt(R"({"provider":"grok","x":1,"base_url":null})"),
              (ActiveSelection{"grok", std::nullopt, std::nullopt}));
    // A mistyped member or a repeated key reads as no selection at all.
    EXPECT_EQ(ActiveSelection::from_json_opt(R"({"provider":"grok","model_id":5})"),
              ActiveSelection{});
    EXPECT_EQ(ActiveSelection::from_json_opt(R"({"provider":"grok","provider":"openai"})"),
              ActiveSelection{});
}

TEST_F(ProviderConfigTest, SaveIntoAFolderThatCannotBeWrittenFails) {
    // A plain file takes the place of the folder. This makes the write fail for whichever user
    // runs the test, while removed permissions would not stop root.
    fs::remove_all(home.path() / ".config" / "lumora");
    test::write_file(home.path() / ".config" / "lumora", "a file where the folder should be");
    const auto e = test::error_of([] { save_active_selection({}); });
    EXPECT_EQ(e.rfind("write: ", 0), 0u) << e;
}

TEST_F(ProviderConfigTest, ParseTextAndDefaults) {
    // The model name contains "qwen", but the provider is not local, so the thinking tags stay in
    // the text and only the outer spaces go.
    ProviderConfig cloud{"u", "qwen-cloud", "k", Provider::OpenRouter};
    EXPECT_EQ(cloud.parse_text("  <think>x</think> hi "),
              (llm::ParsedReply{std::nullopt, "<think>x</think> hi"}));
    EXPECT_FALSE(cloud.emits_thinking());
    EXPECT_FLOAT_EQ(cloud.default_temperature(), 0.7f);
    ProviderConfig local{"u", "/m/Qwen3.gguf", std::nullopt, Provider::Local};
    EXPECT_EQ(local.parse_text("<think>x</think> hi "), (llm::ParsedReply{"x", "hi"}));
    EXPECT_TRUE(local.emits_thinking());
    EXPECT_FLOAT_EQ(local.default_temperature(), 0.6f);
    // The file name holds both "hermes" and "qwen". The result is 0.8 and not the 0.6 of the Qwen
    // file above, so hermes takes precedence.
    ProviderConfig hermes{"u", "/m/hermes-qwen.gguf", std::nullopt, Provider::Local};
    EXPECT_FLOAT_EQ(hermes.default_temperature(), 0.8f);
}

TEST(ProviderTable, IdsLabelsAndAccounts) {
    EXPECT_EQ(Provider::from_id("gemini"), Provider::Gemini);
    // Ids are matched exactly, without folding case or trimming, which is why a selection of
    // "OpenAI" is refused above.
    EXPECT_EQ(Provider::from_id("Gemini"), std::nullopt);
    EXPECT_EQ(Provider::from_id(" openai"), std::nullopt);
    for (Provider p : kProviders) {
        EXPECT_EQ(Provider::from_id(p.id()), p);
        // The account name is built from the id, so changing an id would leave keys already stored
        // under the old name out of reach.
        if (p.is_local())
            EXPECT_EQ(p.key_account(), std::nullopt);
        else
            EXPECT_EQ(*p.key_account(), "provider_key_" + std::string(p.id()));
    }
    EXPECT_EQ(Provider(Provider::Grok).label(), "Grok");
    EXPECT_EQ(Provider(Provider::Anthropic).dialect(), Dialect::AnthropicMessages);
}

// The real secret service, in the private session bus of the test support.
TEST(ProviderKeysInTheKeyring, RoundTrip) {
    // Has to come before the first call, because the lines below overwrite and clear the gemini
    // key in whatever keyring they reach.
    REQUIRE_PRIVATE_KEYRING();
    clear_provider_key("provider_key_gemini");
    EXPECT_EQ(get_provider_key("provider_key_gemini"), std::nullopt);
    set_provider_key("provider_key_gemini", "g-1");
    set_provider_key("provider_key_gemini", "g-2");
    EXPECT_EQ(get_provider_key("provider_key_gemini"), "g-2");
    EXPECT_EQ(platform::keychain().get({"llm-provider", "provider_key_gemini"}), "g-2");
    clear_provider_key("provider_key_gemini");
    clear_provider_key("provider_key_gemini");
    EXPECT_EQ(get_provider_key("provider_key_gemini"), std::nullopt);
}

} // namespace
} // namespace lumora::llm_provider::config
