/*
 * Exercises secret storage at several levels: the keychain itself, auth_store, the cache of
 * service tokens, and the headless program run as a separate process. The tests share one
 * keychain, so they remove what they store.
 */
#include <gtest/gtest.h>

#include "cloud/access_token_client.hpp"
#include "cloud/auth_store.hpp"
#include "platform/keychain.hpp"
#include "support/fake_http_server.hpp"
#include "support/private_keyring.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

class KeychainTest : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PRIVATE_KEYRING(); }
    platform::Keychain &kc = platform::keychain();
};

TEST_F(KeychainTest, RoundTrip) {
    platform::SecretKey key{"test-ns", "round-trip"};
    // An item left by an earlier run would break the first check. The result is ignored because
    // there may be nothing to remove.
    kc.remove(key);
    EXPECT_EQ(kc.get(key), std::nullopt);
    kc.set(key, "first");
    EXPECT_EQ(kc.get(key), "first");
    // The escapes are the two UTF-8 bytes of one accented letter, which must come back unchanged.
    // This also overwrites the first value.
    kc.set(key, "second \xC3\xA9 with unicode");
    EXPECT_EQ(kc.get(key), "second \xC3\xA9 with unicode");
    // remove tells whether there was an item: true the first time, false the second.
    EXPECT_TRUE(kc.remove(key));
    EXPECT_FALSE(kc.remove(key));
    EXPECT_EQ(kc.get(key), std::nullopt);
    EXPECT_THROW(kc.get({"test-ns", ""}), platform::KeychainError);
}

TEST_F(KeychainTest, TokenCommandsNeverReachAnotherOwnersSecret) {
    // A provider key stored by another part of the program under the same service.
    platform::SecretKey provider{"llm-provider", "openai"};
    kc.set(provider, "sk-provider-secret");

    // The provider's item has the same account name, so a lookup by that name alone would hand out
    // its secret.
    EXPECT_EQ(auth_store::get("openai"), std::nullopt);
    auth_store::set("openai", "session-1");
    auth_store::set("openai", "session-2");
    EXPECT_EQ(auth_store::get("openai"), "session-2");
    EXPECT_EQ(kc.get(provider), "sk-provider-secret");
    auth_store::clear("openai");
    auth_store::clear("openai"); // a missing item is fine
    EXPECT_EQ(auth_store::get("openai"), std::nullopt);
    EXPECT_EQ(kc.get(provider), "sk-provider-secret");
    kc.remove(provider);

    // An empty key, one of 300 characters and one with a line break must throw, not pass for a
    // missing item.
    for (std::string bad : {std::string(), std::string(300, 'k'), std::string("a\nb")}) {
        try {
            auth_store::get(bad);
            FAIL() << "accepted a bad key";
        } catch (const Error &e) {
            EXPECT_EQ(std::string(e.what()).rfind("keyring entry: ", 0), 0u) << e.what();
        }
    }
}

TEST_F(KeychainTest, SignOutDropsCachedServiceTokens) {
    test::FakeHttpServer proxy;
    proxy.post("/v1/token", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(R"({"token":"svc"})", "application/json");
    });
    test::ScopedEnv env("NORVANE_PROXY_URL", proxy.url());
    // The token cache outlives a single test, so it is emptied before requests are counted.
    access_token_client::clear();
    EXPECT_EQ(access_token_client::get_access_token("jwt"), "svc");
    EXPECT_EQ(access_token_client::get_access_token("jwt"), "svc");
    // The second call was answered from the cache.
    EXPECT_EQ(proxy.count(), 1u);
    // Clearing a stored session must empty the token cache too, so the next call makes the second
    // request.
    auth_store::clear("session");
    EXPECT_EQ(access_token_client::get_access_token("jwt"), "svc");
    EXPECT_EQ(proxy.count(), 2u);
    access_token_client::clear();
}

TEST_F(KeychainTest, CommandsThroughTheHeadlessHost) {
    test::TempHome home;
    auto cli = [&](std::vector<std::string> args) {
        // Each command is a new process, so v1 has to be kept in the keyring to reach the next
        // one.
        args.insert(args.begin(), {LUMORA_CLI_PATH, "invoke"});
        return test::run_process(args);
    };
    auto r = cli({"auth_token_set", R"({"key":"sb-session","value":"v1"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    r = cli({"auth_token_get", R"({"key":"sb-session"})"});
    EXPECT_EQ(r.out, "\"v1\"\n") << r.err;
    r = cli({"auth_token_clear", R"({"key":"sb-session"})"});
    EXPECT_EQ(r.out, "null\n") << r.err;
    r = cli({"auth_token_get", R"({"key":"sb-session"})"});
    EXPECT_EQ(r.out, "null\n") << r.err;
    r = cli({"auth_token_set", R"({"key":"sb-session"})"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("invalid args `value` for command `auth_token_set`"), std::string::npos)
        << r.err;
}

} // namespace
} // namespace lumora
