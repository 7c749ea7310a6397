/*
 * Shows, changes and tries out the notification channels on behalf of the interface. Settings are
 * read through the shared database, while secrets go to the provider key store under the account
 * that secret_entry gives for the channel. The status carries flags telling whether a secret is
 * set, not its text. The handlers are asynchronous, so a test send runs on a pool worker.
 */
#include "commands/scheduler/notify.hpp"

#include "base/utf8.hpp"
#include "commands/table.hpp"
#include "providers/config.hpp"
#include "scheduler/notify/notify.hpp"

namespace lumora::commands::notify {

namespace n = lumora::notify;

Value notify_status(AppState &state) {
    const auto telegram = n::telegram_config(state.db);
    const auto email = n::email_config(state.db);
    Value t = Value::object();
    t["enabled"] = telegram.enabled;
    t["chat_id"] = telegram.chat_id;
    t["token_set"] = telegram.token_set;
    // Independent of the enabled flag: a channel can be switched on and still report false here
    // because a setting is missing.
    t["configured"] = !n::telegram_missing(telegram).has_value();
    Value e = Value::object();
    e["enabled"] = email.enabled;
    e["from"] = email.from;
    e["to"] = email.to;
    e["smtp_host"] = email.smtp_host;
    e["smtp_port"] = email.smtp_port;
    e["password_set"] = email.password_set;
    e["configured"] = !n::email_missing(email).has_value();
    Value out = Value::object();
    out["local_enabled"] = n::local_enabled(state.db);
    out["telegram"] = std::move(t);
    out["email"] = std::move(e);
    return out;
}

void notify_set_secret(const std::string &channel, const std::string &value) {
    const auto account = n::secret_entry(channel);
    // Trimmed before storing, so a pasted " abc " is kept as "abc".
    llm_provider::config::set_provider_key(account, utf8::trim(value));
}

void notify_clear_secret(const std::string &channel) {
    llm_provider::config::clear_provider_key(n::secret_entry(channel));
}

Value notify_send_test(AppState &state, const std::string &title, const std::string &body) {
    return n::to_json(n::send_all(state.db, title, body));
}

} // namespace lumora::commands::notify

namespace lumora::commands {

std::vector<CommandSpec> notify_commands() {
    using namespace notify;
    // Keys pair with parameters by position. One key too few still compiles and leaves the last
    // one empty.
    return {
        {"notify_status", Async, FailureType::None, handler(&notify_status, {"state"})},
        {"notify_set_secret", Async, FailureType::Text,
         handler(&notify_set_secret, {"channel", "value"})},
        {"notify_clear_secret", Async, FailureType::Text,
         handler(&notify_clear_secret, {"channel"})},
        {"notify_send_test", Async, FailureType::None,
         handler(&notify_send_test, {"state", "title", "body"})},
    };
}

} // namespace lumora::commands
