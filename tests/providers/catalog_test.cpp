/*
 * Checks how raw model ids, from a vendor's listing or from saved settings, are matched to the
 * built-in registry and turned into the list of models on offer. The small rules come first:
 * aliases, date suffixes and guesses from the name. The assemble tests then exercise them
 * together: non-chat ids drop out, dated snapshots and aliases fold into one entry, labels are
 * chosen and the result is ordered. The tests share no state, only the two helpers below, which
 * shorten input and expected values.
 */
#include <gtest/gtest.h>

#include "providers/catalog.hpp"

namespace lumora::llm_provider::catalog {
namespace {

// Keeps the order of the models, so comparing the result also checks how assemble sorted them.
std::vector<std::string> ids(const std::vector<AiModel> &models) {
    std::vector<std::string> out;
    for (const auto &m : models)
        out.push_back(m.id);
    return out;
}

// Builds entries without a display name, so a label can come only from the registry or from the id
// itself.
std::vector<DiscoveredModel> listing(std::initializer_list<const char *> list) {
    std::vector<DiscoveredModel> out;
    for (const char *id : list)
        out.push_back({id, std::nullopt});
    return out;
}

// Ids match without regard to case, after an alias or a full date suffix is resolved. A date
// without zero padding is not a suffix, and gpt-4o-mini does not fall back to the gpt-4o it begins
// with. The same id finds nothing under OpenRouter or Local.
TEST(ModelCatalog, LookupThroughAliasesAndDateSuffixes) {
    const struct {
        Provider provider;
        const char *id;
        const char *found; // nullptr: nothing
    } cases[] = {
        {Provider::OpenAi, "GPT-4O", "gpt-4o"},
        {Provider::OpenAi, "gpt-4o-2024-08-06", "gpt-4o"},
        {Provider::OpenAi, "gpt-4o-2024-8-6", nullptr},
        {Provider::OpenAi, "gpt-5.6", "gpt-5.6-sol"},
        {Provider::Anthropic, "claude-haiku-4-5-20251001", "claude-haiku-4-5"},
        {Provider::Anthropic, "claude-opus-5-20251001", "claude-opus-5"},
        {Provider::Grok, "grok-4.6-latest", "grok-4.6"},
        {Provider::Gemini, "GEMINI-3.1-PRO", "gemini-3.1-pro-preview"},
        {Provider::OpenRouter, "gpt-4o", nullptr},
        {Provider::Local, "gpt-4o", nullptr},
        {Provider::OpenAi, "gpt-4o-mini", nullptr},
    };
    for (const auto &c : cases) {
        const auto *row = lookup(c.provider, c.id);
        // A null row and a null expectation both become "(none)", so neither is dereferenced nor
        // printed as a null pointer.
        EXPECT_EQ(row ? row->id : "(none)", c.found ? c.found : "(none)") << c.id;
    }
}

TEST(ModelCatalog, DateSuffixes) {
    using O = std::optional<std::string_view>;
    EXPECT_EQ(strip_iso_date_suffix("x-2024-01-01"), O("x"));
    // The suffix with its leading dash takes all 11 characters, and a strip that would leave an
    // empty name is refused; one character more, as in the line above, leaves "x".
    EXPECT_EQ(strip_iso_date_suffix("-2024-01-01"), std::nullopt); // 11 characters
    EXPECT_EQ(strip_iso_date_suffix("gpt-4o-2024-8-6"), std::nullopt);
    EXPECT_EQ(strip_compact_date_suffix("-20251001"), std::nullopt);
    EXPECT_EQ(strip_compact_date_suffix("a-b-20251001"), O("a-b"));
    EXPECT_EQ(strip_compact_date_suffix("a-2025100"), std::nullopt);
    // Exactly eight digits must follow the dash. With nine, the ninth character from the end is a
    // digit instead of the dash, so nothing is cut.
    EXPECT_EQ(strip_compact_date_suffix("a-202510011"), std::nullopt);
    // The date comes back as written, without its leading dash. Within one format such text sorts
    // in date order, and an undated id gives an empty string.
    EXPECT_EQ(snapshot_recency("gpt-4o-2024-08-06"), "2024-08-06");
    EXPECT_EQ(snapshot_recency("claude-3-20251001"), "20251001");
    EXPECT_EQ(snapshot_recency("gpt-4o"), "");
}

TEST(ModelCatalog, NameHeuristics) {
    // foo1-chat has "o1" in the middle of a word and still counts, so the match is not tied to the
    // start of the id.
    for (const char *id : {"o1-mini", "Claude-3-OPUS", "foo1-chat", "gemini-3.7-x"})
        EXPECT_TRUE(infer_capabilities(id).reasoning) << id;
    EXPECT_EQ(infer_capabilities("gpt-4.1"), ModelCapabilities{});
    // Two of these begin with gpt-4o, so a known chat prefix is not enough to be kept; the part
    // naming another use decides.
    for (const char *id : {"text-embedding-3-small", "gpt-4o-mini-tts", "whisper-1",
                           "omni-moderation-latest", "gpt-4o-audio-preview", "dall-e-3"})
        EXPECT_FALSE(looks_like_chat_model(id)) << id;
    for (const char *id : {"gpt-4o", "llama-3.1-8b-instruct"})
        EXPECT_TRUE(looks_like_chat_model(id)) << id;
}

TEST(ModelCatalog, AliasesAndPersistedIds) {
    EXPECT_EQ(registry_for_alias("gpt-5.6"), "gpt-5.6-sol");
    // An id that is already the registry's own is no alias, so the answer is nothing, not the same
    // id.
    EXPECT_EQ(registry_for_alias("gpt-4o"), std::nullopt);
    EXPECT_EQ(registry_for_alias("GEMINI-3.1-PRO"), "gemini-3.1-pro-preview");
    EXPECT_EQ(registry_for_alias("grok-4.6-latest"), "grok-4.6");
    EXPECT_EQ(resolve_persisted_id(Provider::OpenAi, "gpt-5.6"), "gpt-5.6-sol");
    EXPECT_EQ(resolve_persisted_id(Provider::OpenAi, "GPT-4o-2024-08-06"), "gpt-4o");
    // OpenRouter ids pass through unchanged, vendor prefix included, while the OpenAI ones above
    // are rewritten to the registry's spelling.
    EXPECT_EQ(resolve_persisted_id(Provider::OpenRouter, "openai/gpt-4o"), "openai/gpt-4o");
}

TEST(ModelCatalog, AssembleWithoutAListing) {
    const auto openai = assemble(Provider::OpenAi, std::nullopt);
    std::vector<std::string> labels;
    for (const auto &m : openai)
        labels.push_back(m.label);
    // This order is not alphabetical, unlike that of the listed models with display names further
    // down, so reordering the built-in models can break it.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"GPT-5.6 Sol", "GPT-5.6 Terra", "GPT-4.1", "GPT-4.1 mini",
                                        "GPT-5.4", "GPT-5.6 Luna", "GPT-4o", "GPT-5"}));
    EXPECT_EQ(openai.front().context_window, 1'050'000u);
    EXPECT_TRUE(assemble(Provider::OpenRouter, std::nullopt).empty());
    EXPECT_TRUE(assemble(Provider::Local, std::nullopt).empty());
    EXPECT_TRUE(assemble(Provider::OpenAi, std::vector<DiscoveredModel>{}).empty());
}

TEST(ModelCatalog, AssembleAListing) {
    // The embedding model is dropped and the dated snapshot folds into gpt-4o, whose label, status
    // and context window come from the registry.
    const auto one = assemble(Provider::OpenAi,
                              listing({"gpt-4o", "gpt-4o-2024-08-06", "text-embedding-3-small"}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0],
              (AiModel{"gpt-4o", "GPT-4o", ModelStatus::Legacy, ModelCapabilities{}, 128'000}));

    // With no undated id present, the newer snapshot stands for the family and keeps its full id.
    // Being unregistered, it takes that id as its label and has no context window.
    const auto dated = assemble(Provider::OpenAi, listing({"foo-2024-01-01", "foo-2024-06-01"}));
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_EQ(dated[0], (AiModel{"foo-2024-06-01", "foo-2024-06-01", ModelStatus::Supported,
                                 ModelCapabilities{}, std::nullopt}));
    // The undated id wins over both snapshots, even though it is listed last.
    EXPECT_EQ(ids(assemble(Provider::OpenAi, listing({"foo-2024-01-01", "foo-2024-06-01", "foo"}))),
              std::vector<std::string>{"foo"});
    EXPECT_EQ(ids(assemble(Provider::OpenAi, listing({"bar-20240101", "bar-20250101"}))),
              std::vector<std::string>{"bar-20250101"});

    // A "-latest" alias listed beside its model goes; under its own vendor both become one.
    EXPECT_EQ(ids(assemble(Provider::OpenAi, listing({"grok-4.6-latest", "grok-4.6"}))),
              std::vector<std::string>{"grok-4.6"});
    const auto grok = assemble(Provider::Grok, listing({"grok-4.6-latest", "grok-4.6"}));
    ASSERT_EQ(grok.size(), 1u);
    EXPECT_EQ(grok[0].label, "Grok 4.6");
    // With no plain grok-4.6 beside it, the alias stays as listed, because OpenAI is not the
    // vendor it belongs to.
    EXPECT_EQ(ids(assemble(Provider::OpenAi, listing({"grok-4.6-latest"}))),
              std::vector<std::string>{"grok-4.6-latest"});

    // Display names: a blank one gives the id; the registry's label beats the vendor's.
    const auto named = assemble(
        Provider::OpenAi,
        {{{"mystery-1", "   "}, {"mystery-2", " Mystery Two"}, {"gpt-4.1", "Vendor name"}}});
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(named[0].label, " Mystery Two"); // sorted by label, the space first
    EXPECT_EQ(named[1].label, "GPT-4.1");
    EXPECT_EQ(named[2].label, "mystery-1");

    // Case-different duplicates keep the first.
    EXPECT_EQ(ids(assemble(Provider::OpenRouter, listing({"Vendor/Model", "vendor/model"}))),
              std::vector<std::string>{"Vendor/Model"});
}

// preflight refuses nothing here: unknown ids and even an embedding model pass for each provider
// in kProviders.
TEST(ModelCatalog, PreflightAndTools) {
    for (Provider p : kProviders)
        for (const char *id : {"gpt-4o", "anything-at-all", "text-embedding-3-small"})
            EXPECT_NO_THROW(preflight(p, id, true, true)) << id;
    EXPECT_TRUE((ProviderConfig{"", "gpt-4o", "k", Provider::OpenAi}.can_call_tools()));
    EXPECT_TRUE((ProviderConfig{"", "unknown", "k", Provider::OpenRouter}.can_call_tools()));
    EXPECT_TRUE((ProviderConfig{"", "x", std::nullopt, Provider::Local}.can_call_tools()));
    // The serialized text is compared, so key order matters: keys sorted by name would begin with
    // reasoning and fail.
    EXPECT_EQ(to_json(ModelCapabilities{}).dump(),
              R"({"text_generation":true,"vision":true,"structured_output":true,)"
              R"("tool_calling":true,"streaming":true,"reasoning":false})");
}

} // namespace
} // namespace lumora::llm_provider::catalog
