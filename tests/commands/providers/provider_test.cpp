/*
 * Exercises the provider commands: storing and clearing keys, choosing the active model and
 * listing models. Commands are called by name with JSON arguments, then the answer is checked
 * along with what was left in the in-memory keychain, the selection file or the models folder
 * under home_. Vendor replies come from a loopback HTTP server, which a scoped base URL points the
 * provider at. The catalogue assembled without any vendor reply is the expected result wherever
 * listing falls back.
 */
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "providers/config.hpp"
#include "providers/listing.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "support/raw_http_server.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using llm_provider::Provider;
namespace config = llm_provider::config;

struct ProviderCommands : test::CommandTest {
    test::MemoryKeychain keychain;

    // The expectation does not stop the test, so a call that wrongly succeeds still returns its
    // value and the caller's comparison shows it. Text comes back bare, any other value as JSON.
    std::string error(const std::string &name, nlohmann::json args) {
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name;
        return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
    }
    // Keeps the order of the rows, so comparing the result checks the sorting too. Each row must
    // have an id, because looking up a missing key in a const JSON object is undefined.
    static std::vector<std::string> ids(const nlohmann::json &rows) {
        std::vector<std::string> out;
        for (const auto &r : rows)
            out.push_back(r["id"].get<std::string>());
        return out;
    }
    static std::vector<std::string> catalogue_ids(Provider p) {
        std::vector<std::string> out;
        for (const auto &m : llm_provider::catalog::assemble(p, std::nullopt))
            out.push_back(m.id);
        return out;
    }
};

TEST_F(ProviderCommands, StatusAndKeys) {
    // Members in their record order, as the interface reads them.
    EXPECT_EQ(call("provider_status").value.dump(),
              R"({"active_provider":"local","active_model":null,"key_status":)"
              R"({"openai":false,"anthropic":false,"openrouter":false,)"
              R"("grok":false,"gemini":false}})");

    EXPECT_EQ(error("provider_set_key", {{"provider", "local"}, {"key", "k"}}),
              "provider local has no API key");
    EXPECT_EQ(error("provider_set_key", {{"provider", "Gemini"}, {"key", "k"}}),
              "unknown provider: Gemini");
    EXPECT_EQ(error("provider_set_key", {{"provider", "gemini"}, {"key", " \t "}}),
              "API key is empty");
    EXPECT_EQ(error("provider_clear_key", {{"provider", "local"}}),
              "provider local has no API key");
    // The command trims blanks and the line break from both ends before storing, which the next
    // line reads back from the keychain.
    EXPECT_TRUE(ok("provider_set_key", {{"provider", "gemini"}, {"key", "  g-key \n"}}).is_null());
    EXPECT_EQ(config::get_provider_key("provider_key_gemini"), "g-key");
    // A stored key of blanks counts as none.
    config::set_provider_key("provider_key_grok", "   ");
    auto status = ok("provider_status");
    // The blank grok key was stored directly, past the command that refuses blank keys, so the
    // status has to judge the content and not just whether an entry exists.
    EXPECT_EQ(status["key_status"]["gemini"], true);
    EXPECT_EQ(status["key_status"]["grok"], false);
    EXPECT_TRUE(ok("provider_clear_key", {{"provider", "gemini"}}).is_null());
    // Clearing a key that is already gone succeeds as well.
    EXPECT_TRUE(ok("provider_clear_key", {{"provider", "gemini"}}).is_null());
    EXPECT_EQ(ok("provider_status")["key_status"]["gemini"], false);

    // Without a keyring the providers are still answered, with the reason.
    keychain.fail_with("locked");
    // The error member is added after the usual ones and the command still succeeds. The last
    // piece needs the x delimiter because its text contains a parenthesis followed by a quote,
    // which would end a plain raw string.
    EXPECT_EQ(call("provider_status").value.dump(),
              R"({"active_provider":"local","active_model":null,"key_status":)"
              R"({"openai":false,"anthropic":false,"openrouter":false,)"
              R"("grok":false,"gemini":false},"keyring_error":"The keyring is unavailable, so )"
              R"x(stored API keys cannot be read (keyring get: locked)"})x");
}

TEST_F(ProviderCommands, SetActive) {
    // A stored base URL override is dropped by the next choice.
    config::save_active_selection({"openai", "gpt-4o", "http://127.0.0.1:1/v1"});
    EXPECT_TRUE(
        ok("provider_set_active", {{"provider", "openai"}, {"modelId", "GPT-5.6"}}).is_null());
    // The id is matched without regard to case and replaced by the catalogue's own: GPT-5.6 is
    // saved as gpt-5.6-sol.
    EXPECT_EQ(config::load_active_selection(),
              (config::ActiveSelection{"openai", "gpt-5.6-sol", std::nullopt}));
    auto status = ok("provider_status");
    EXPECT_EQ(status["active_provider"], "openai");
    EXPECT_EQ(status["active_model"], "gpt-5.6-sol");

    ok("provider_set_active",
       {{"provider", "anthropic"}, {"modelId", "claude-haiku-4-5-20251001"}});
    // The date suffix is dropped, so claude-haiku-4-5-20251001 is saved as claude-haiku-4-5.
    EXPECT_EQ(config::load_active_selection().model_id, "claude-haiku-4-5");
    ok("provider_set_active", {{"provider", "openrouter"}, {"modelId", "Some/Model"}});
    // An id that matches nothing known is saved as given, capitals included.
    EXPECT_EQ(config::load_active_selection().model_id, "Some/Model");

    ok("provider_set_active", {{"provider", "openai"}, {"modelId", "  "}});
    // A blank model id is saved as null. The comparison is byte for byte: two-space indent, nulls
    // written out, no final line break.
    EXPECT_EQ(test::read_file(config::active_provider_file()),
              "{\n  \"provider\": \"openai\",\n  \"model_id\": null,\n  \"base_url\": null\n}");
    // With a key in place, the missing model is what is left for resolving to fail on.
    config::set_provider_key("provider_key_openai", "sk");
    EXPECT_EQ(test::error_of([] { config::resolve_active_config(); }),
              "No model selected for openai.");

    EXPECT_EQ(error("provider_set_active", {{"provider", "OpenAI"}}), "unknown provider: OpenAI");
    ok("provider_set_active", {{"provider", "local"}});
    EXPECT_EQ(ok("provider_status")["active_model"], nullptr);
    fs::create_directories(home_.path() / "models");
    test::write_file(home_.path() / "models" / "m.gguf", "x");
    // No model was chosen for local, yet the status now reports the one found in the models
    // folder, by its full path.
    EXPECT_EQ(ok("provider_status")["active_model"], (home_.path() / "models" / "m.gguf").string());
}

TEST_F(ProviderCommands, LocalListing) {
    // Asked before the test creates the models folder: the answer is an empty list, not an error.
    EXPECT_EQ(ok("provider_list_models", {{"provider", "local"}}), nlohmann::json::array());
    const fs::path models = home_.path() / "models";
    fs::create_directories(models / "sub");
    for (const char *name : {"b.gguf", "a.gguf", "notes.txt", "c.GGUF", "sub/d.gguf"})
        test::write_file(models / name, "x");
    const auto rows = ok("provider_list_models", {{"provider", "local"}});
    // Two of the five files qualify. The extension match is case-sensitive, which leaves out
    // c.GGUF, and subfolders are not searched. b.gguf was written first, so a.gguf leading shows
    // that the rows are sorted.
    EXPECT_EQ(ids(rows), (std::vector<std::string>{(models / "a.gguf").string(),
                                                   (models / "b.gguf").string()}));
    // Pins the member order and the null context window. The path is pasted in unescaped, so home_
    // must not contain characters that JSON escapes.
    EXPECT_EQ(call("provider_list_models", nlohmann::json{{"provider", "local"}}).value[0].dump(),
              R"({"id":")" + (models / "a.gguf").string() +
                  R"(","label":"a.gguf","status":"supported","capabilities":{"text_generation":)"
                  R"(true,"vision":false,"structured_output":true,"tool_calling":true,)"
                  R"("streaming":true,"reasoning":false},"context_window":null})");
    EXPECT_EQ(error("provider_list_models", {{"provider", "Local"}}), "unknown provider: Local");
}

TEST_F(ProviderCommands, VendorListingMergedWithTheCatalogue) {
    test::FakeHttpServer vendor;
    std::string answer =
        R"({"data":[{"id":"gpt-4o","created":1},{"id":"gpt-4o-2024-08-06"},)"
        R"({"id":"text-embedding-3-small"},{"id":"new-model","display_name":"New"}]})";
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // The handler reads answer and status by reference, so the steps below change the vendor's
    // behaviour by assigning to them. An absent header is recorded as an empty string.
    vendor.get("/v1/models", [&](const httplib::Request &req, httplib::Response &res) {
        headers = {{"anthropic-version", req.get_header_value("anthropic-version")},
                   {"authorization", req.get_header_value("Authorization")},
                   {"x-api-key", req.get_header_value("x-api-key")}};
        res.status = status;
        res.set_content(answer, "application/json");
    });
    // One root ends in a slash and the other does not; both must reach /v1/models.
    test::ScopedBaseUrl openai(Provider::OpenAi, vendor.url() + "/v1/");
    test::ScopedBaseUrl anthropic(Provider::Anthropic, vendor.url() + "/v1");
    const auto catalogue = catalogue_ids(Provider::OpenAi);

    // No key: the vendor is not asked.
    EXPECT_EQ(ids(ok("provider_list_models", {{"provider", "openai"}})), catalogue);
    EXPECT_EQ(vendor.count(), 0u);

    config::set_provider_key("provider_key_openai", " sk-1");
    auto rows = ok("provider_list_models", {{"provider", "openai"}});
    // Four vendor rows become two: the dated gpt-4o row adds no second entry and the embedding
    // model is left out. Catalogue models that the vendor did not name are absent.
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"new-model", "gpt-4o"}));
    EXPECT_EQ(rows[0]["label"], "New");
    // The reply carries no context size, so this number has to come from the catalogue.
    EXPECT_EQ(rows[1]["context_window"], 128000);
    // The key was stored directly with a leading blank and is sent as stored, hence two spaces
    // after Bearer.
    EXPECT_EQ(headers,
              (std::vector<std::pair<std::string, std::string>>{{"anthropic-version", "2023-06-01"},
                                                                {"authorization", "Bearer  sk-1"},
                                                                {"x-api-key", ""}}));

    config::set_provider_key("provider_key_anthropic", "ak");
    answer = R"({"data":[{"id":"claude-opus-5-20251001","display_name":"Opus"}]})";
    rows = ok("provider_list_models", {{"provider", "anthropic"}});
    EXPECT_EQ(ids(rows), std::vector<std::string>{"claude-opus-5"});
    // Anthropic gets its key in x-api-key and no authorization header, the reverse of the OpenAI
    // request above.
    EXPECT_EQ(headers[1].second, "");
    EXPECT_EQ(headers[2].second, "ak");

    // A wrong key, a reply that does not read, a missing "data": the catalogue, no error.
    status = 401;
    EXPECT_EQ(ids(ok("provider_list_models", {{"provider", "openai"}})), catalogue);
    status = 200;
    // One row without an id spoils the whole reply, and so does an object that repeats a key,
    // which the JSON library would accept by default.
    for (const char *bad : {R"({"data":[{"display_name":"no id"}]})", R"({"models":[]})",
                            R"({"data":[{"id":"a","id":"b"}]})", "not json"}) {
        answer = bad;
        EXPECT_EQ(ids(ok("provider_list_models", {{"provider", "openai"}})), catalogue) << bad;
    }
    answer = R"({"data":[]})";
    // An empty list is a valid reply and is taken at its word, unlike the unreadable ones above.
    EXPECT_EQ(ok("provider_list_models", {{"provider", "openai"}}), nlohmann::json::array());
}

TEST_F(ProviderCommands, UnreachableOrSilentVendorsListTheCatalogue) {
    config::set_provider_key("provider_key_grok", "gk");
    // Refused: a port whose listener is gone.
    int port = 0;
    int fd = test::listen_on_loopback(port);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        // The inner scope ends this override before the second one for the same provider is set.
        test::ScopedBaseUrl grok(Provider::Grok, "http://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(ids(ok("provider_list_models", {{"provider", "grok"}})),
                  catalogue_ids(Provider::Grok));
    }
    // Silent: accepts and never answers; the limit is shortened here.
    int silent_port = 0;
    // Nothing ever calls accept here. The system completes the connection from the listen backlog,
    // so the client connects and then waits for a reply.
    int silent = test::listen_on_loopback(silent_port);
    ASSERT_GE(silent, 0);
    test::ScopedBaseUrl grok(Provider::Grok, "http://127.0.0.1:" + std::to_string(silent_port));
    const auto started = std::chrono::steady_clock::now();
    const auto models = llm_provider::list_models(Provider::Grok, std::chrono::milliseconds(300));
    // Five seconds is far above the 300 ms limit, so a slow machine does not fail the test while
    // an ignored limit can still show.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(silent);
    EXPECT_EQ(models.size(), catalogue_ids(Provider::Grok).size());
}

TEST_F(ProviderCommands, KeyNeverTravelsInTheClear) {
    test::FakeHttpServer vendor;
    config::set_provider_key("provider_key_openai", "sk");
    // A remote plain-http root is never sent the key; a key with a line break is never sent.
    {
        // The .invalid domain is reserved and never resolves, so no real host can be reached from
        // here.
        test::ScopedBaseUrl openai(Provider::OpenAi, "http://example.invalid/v1");
        EXPECT_EQ(llm_provider::fetch_model_listing(Provider::OpenAi, "sk"), std::nullopt);
    }
    test::ScopedBaseUrl openai(Provider::OpenAi, vendor.url());
    // Sent as is, the line break would end the authorization header and turn X-Evil into a header
    // of its own. The root is loopback, so plain http is not what causes the refusal.
    EXPECT_EQ(llm_provider::fetch_model_listing(Provider::OpenAi, "sk\r\nX-Evil: 1"), std::nullopt);
    EXPECT_EQ(vendor.count(), 0u);
}

} // namespace
} // namespace lumora
