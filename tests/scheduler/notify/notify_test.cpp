// The channel switches and their configuration, the missing-item lists, the status and the two
// secret commands, over the real command table.
#include <gtest/gtest.h>

#include "providers/config.hpp"
#include "scheduler/notify/notify.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/private_keyring.hpp"

namespace lumora::notify {
namespace {

// Checks which notification channels send, what they report when details are missing, and how
// their secrets are stored. Switches and addresses go into database settings through set(),
// secrets into a keychain in memory, and outcomes are read back from direct calls such as
// send_all() or from the command table. A local bot server counts requests, which separates a
// channel that stayed silent from one that tried. The last test repeats the secret commands
// against a real secret service.
struct NotifyChannels : test::CommandTest {
    test::MemoryKeychain keychain;

    void set(std::string_view key, std::string_view value) { db().setting_set(key, value); }
    // The failure check is not fatal, so a command that wrongly succeeds still returns its value
    // as text, and the caller's comparison then shows what came back.
    std::string error(const std::string &name, nlohmann::json args) {
        auto o = call(name, std::move(args));
        EXPECT_FALSE(o.ok) << name;
        return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
    }
};

TEST_F(NotifyChannels, NothingOnSendsNothing) {
    test::FakeHttpServer bot;
    set(kLocalEnabledKey, "false");
    set(kTelegramApiBaseKey, bot.url());
    set(kTelegramChatIdKey, "42");
    // Telegram now has its address, chat ID and token, and lacks just its switch. The empty
    // results below therefore come from the switch, not from a missing detail.
    llm_provider::config::set_provider_key(kTelegramTokenAccount, "1:abc");
    EXPECT_TRUE(send_all(db(), "t", "b").empty());
    EXPECT_EQ(ok("notify_send_test", {{"title", "t"}, {"body", "b"}}), nlohmann::json::array());
    EXPECT_EQ(bot.count(), 0u);
}

TEST_F(NotifyChannels, DesktopSwitchIsOnUnlessExactlyFalse) {
    EXPECT_TRUE(local_enabled(db())); // absent
    // The stored text is compared as it stands: another case, a leading space or an empty value
    // leaves the desktop channel on.
    for (auto [stored, on] : std::vector<std::pair<std::string, bool>>{
             {"false", false}, {"False", true}, {"FALSE", true}, {" false", true}, {"", true}}) {
        set(kLocalEnabledKey, stored);
        EXPECT_EQ(local_enabled(db()), on) << stored;
    }
    // The other two are on only for exactly "true".
    set(kTelegramEnabledKey, "True");
    set(kEmailEnabledKey, "true ");
    EXPECT_FALSE(telegram_config(db()).enabled);
    EXPECT_FALSE(email_config(db()).enabled);
}

TEST_F(NotifyChannels, SmtpPortAndHost) {
    // Surrounding spaces and a plus sign are accepted. Zero, a negative number, trailing letters,
    // or a number above 65535 such as 70000 gives the default 587.
    for (auto [stored, port] : std::vector<std::pair<std::string, int>>{{" 2525 ", 2525},
                                                                        {"465", 465},
                                                                        {"+25", 25},
                                                                        {"0", 587},
                                                                        {"70000", 587},
                                                                        {"abc", 587},
                                                                        {"25x", 587},
                                                                        {"-25", 587},
                                                                        {"", 587}})
        EXPECT_EQ(parse_smtp_port(stored), port) << stored;
    EXPECT_EQ(email_config(db()).smtp_port, 587);

    set(kEmailSmtpHostKey, "   ");
    set(kEmailSmtpPortKey, " 2525 ");
    // A host of three spaces falls back to the default, while " 2525 " is read as 2525. Comparing
    // the dumped text also fixes the order of the members.
    EXPECT_EQ(call("notify_status").value.dump(),
              R"({"local_enabled":true,"telegram":{"enabled":false,"chat_id":"","token_set":false,)"
              R"("configured":false},"email":{"enabled":false,"from":"","to":"",)"
              R"("smtp_host":"smtp.gmail.com","smtp_port":2525,"password_set":false,)"
              R"("configured":false}})");
    set(kEmailSmtpHostKey, " relay.example ");
    // Blankness alone triggers the fallback: a host with real text is reported with its spaces
    // intact.
    EXPECT_EQ(ok("notify_status")["email"]["smtp_host"], " relay.example ");
}

TEST_F(NotifyChannels, IncompleteChannelsListWhatIsMissingAndContactNothing) {
    test::FakeHttpServer bot;
    set(kLocalEnabledKey, "false");
    set(kTelegramApiBaseKey, bot.url());
    set(kTelegramEnabledKey, "true");
    set(kTelegramChatIdKey, "  ");
    set(kEmailEnabledKey, "true");
    // Both channels are on but incomplete, so each gives one failed result, Telegram first. The
    // chat ID of two spaces counts as missing, and the desktop channel is off and adds no entry.
    const std::vector<ChannelResult> expected = {
        {"telegram", false, "missing: bot token, chat ID"},
        {"email", false, "missing: sender address, recipient, app password"}};
    EXPECT_EQ(send_all(db(), "t", "b"), expected);
    EXPECT_EQ(bot.count(), 0u);

    set(kEmailFromKey, "a@b.example");
    // With sender and password stored, the email message shrinks to the recipient alone.
    llm_provider::config::set_provider_key(kEmailPasswordAccount, "pw");
    llm_provider::config::set_provider_key(kTelegramTokenAccount, "   "); // blank: not set
    // Members in the record's order (call() keeps it; ok() does not).
    EXPECT_EQ(call("notify_send_test", nlohmann::json{{"title", "t"}, {"body", "b"}}).value.dump(),
              R"([{"channel":"telegram","ok":false,"error":"missing: bot token, )"
              R"(chat ID"},{"channel":"email","ok":false,"error":"missing: )"
              R"(recipient"}])");

    // Complete but switched off: configured, not enabled.
    set(kTelegramEnabledKey, "false");
    set(kTelegramChatIdKey, "-100");
    llm_provider::config::set_provider_key(kTelegramTokenAccount, "1:abc");
    const auto status = call("notify_status").value;
    EXPECT_EQ(status["telegram"].dump(),
              R"({"enabled":false,"chat_id":"-100","token_set":true,"configured":true})");
    // Email still has no recipient, so its sender and password are not enough to make it
    // configured.
    EXPECT_EQ(status["email"]["configured"], false);
}

TEST_F(NotifyChannels, SecretCommands) {
    // Channel names are case-sensitive, so "Email" is refused just like a name that does not
    // exist.
    EXPECT_EQ(error("notify_set_secret", {{"channel", "Email"}, {"value", "x"}}),
              "unknown channel: Email");
    EXPECT_EQ(error("notify_clear_secret", {{"channel", "sms"}}), "unknown channel: sms");

    EXPECT_TRUE(
        ok("notify_set_secret", {{"channel", "telegram"}, {"value", "  1:abc \n"}}).is_null());
    // The spaces and the newline around a pasted token are cut off before it is stored.
    EXPECT_EQ(llm_provider::config::get_provider_key(kTelegramTokenAccount), "1:abc");
    // A value of nothing but white space is accepted without an error, yet it leaves the password
    // unset.
    EXPECT_TRUE(ok("notify_set_secret", {{"channel", "email"}, {"value", " \t "}}).is_null());
    EXPECT_EQ(llm_provider::config::get_provider_key(kEmailPasswordAccount), "");
    auto status = ok("notify_status");
    EXPECT_EQ(status["telegram"]["token_set"], true);
    EXPECT_EQ(status["email"]["password_set"], false);
    // No reply carries a secret.
    EXPECT_EQ(status.dump().find("1:abc"), std::string::npos);

    EXPECT_TRUE(ok("notify_clear_secret", {{"channel", "telegram"}}).is_null());
    // Clearing a secret that is already gone succeeds too, so callers need not check first.
    EXPECT_TRUE(ok("notify_clear_secret", {{"channel", "telegram"}}).is_null());
    EXPECT_EQ(ok("notify_status")["telegram"]["token_set"], false);

    // A broken keychain reads as "not set" in the status; storing reports it.
    keychain.fail_with("locked");
    EXPECT_EQ(ok("notify_status")["telegram"]["token_set"], false);
    // The keychain's own message reaches the caller behind the prefix "keyring set: ".
    EXPECT_EQ(error("notify_set_secret", {{"channel", "email"}, {"value", "pw"}}),
              "keyring set: locked");
}

// The real secret service, in the private session bus of the test support.
struct NotifySecretsInTheKeyring : test::CommandTest {};

// This fixture has no MemoryKeychain member, so the same commands reach the private service.
// Without that service the test is skipped, not failed.
TEST_F(NotifySecretsInTheKeyring, SetStatusClear) {
    auto &keyring = test::PrivateKeyring::instance();
    if (!keyring.ok())
        SKIP_WITHOUT_DEPENDENCY() << "no private secret service: " << keyring.error();
    EXPECT_TRUE(ok("notify_set_secret", {{"channel", "email"}, {"value", " app-pw "}}).is_null());
    EXPECT_EQ(llm_provider::config::get_provider_key(kEmailPasswordAccount), "app-pw");
    EXPECT_EQ(ok("notify_status")["email"]["password_set"], true);
    EXPECT_TRUE(ok("notify_clear_secret", {{"channel", "email"}}).is_null());
    EXPECT_TRUE(ok("notify_clear_secret", {{"channel", "email"}}).is_null());
    EXPECT_EQ(ok("notify_status")["email"]["password_set"], false);
    // Called directly, secret_entry() fails with the same text that the commands return for an
    // unknown channel.
    EXPECT_EQ(test::error_of([] { secret_entry("Email"); }), "unknown channel: Email");
}

} // namespace
} // namespace lumora::notify
