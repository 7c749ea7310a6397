#pragma once
// Delivery of one short message (a title and a body) to every notification channel the learner
// switched on: the desktop, a messaging bot and e-mail, always tried in that order. The settings
// and the two secrets are read afresh on every call; the secrets never leave the keychain.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::notify {

inline constexpr std::string_view kLocalEnabledKey = "notify_local_enabled";
inline constexpr std::string_view kTelegramEnabledKey = "notify_telegram_enabled";
inline constexpr std::string_view kTelegramChatIdKey = "notify_telegram_chat_id";
// The Bot API's base address; tests point it at a loopback server.
inline constexpr std::string_view kTelegramApiBaseKey = "notify_telegram_api_base";
inline constexpr std::string_view kEmailEnabledKey = "notify_email_enabled";
inline constexpr std::string_view kEmailFromKey = "notify_email_from";
inline constexpr std::string_view kEmailToKey = "notify_email_to";
inline constexpr std::string_view kEmailSmtpHostKey = "notify_email_smtp_host";
inline constexpr std::string_view kEmailSmtpPortKey = "notify_email_smtp_port";

inline constexpr std::string_view kEmailPasswordAccount = "notify_email_password";
inline constexpr std::string_view kTelegramTokenAccount = "notify_telegram_token";

inline constexpr std::string_view kDefaultTelegramApiBase = "https://api.telegram.org";
inline constexpr std::string_view kDefaultSmtpHost = "smtp.gmail.com";
inline constexpr std::uint16_t kDefaultSmtpPort = 587;

struct EmailConfig {
    bool enabled = false;
    std::string from;
    std::string to;
    std::string smtp_host; // the default when none is stored
    std::uint16_t smtp_port = kDefaultSmtpPort;
    bool password_set = false;
};

struct TelegramConfig {
    bool enabled = false;
    std::string chat_id;
    bool token_set = false;
};

struct ChannelResult {
    std::string channel; // "local", "telegram" or "email"
    bool ok = true;
    std::optional<std::string> error; // present exactly when ok is false

    bool operator==(const ChannelResult &) const = default;
};
nlohmann::ordered_json to_json(const ChannelResult &result);
nlohmann::ordered_json to_json(const std::vector<ChannelResult> &results);

// Limits of both network channels. The reminder pass waits for every send, so a relay that never
// answers must not hold back every later reminder and job.
struct NetworkTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{30'000};
};
NetworkTimeouts network_timeouts();
// Replaces the limits (tests shorten them) and answers the ones before.
NetworkTimeouts set_network_timeouts(NetworkTimeouts timeouts);

// ---- configuration -----------------------------------------------------------------------------

bool local_enabled(const db::Database &db);
EmailConfig email_config(const db::Database &db);
TelegramConfig telegram_config(const db::Database &db);
// The stored port trimmed, read as decimal with an optional "+"; 0, over 65535 or unreadable: 587.
std::uint16_t parse_smtp_port(std::string_view stored);
// "missing: sender address, recipient, app password" or nothing for a complete channel.
std::optional<std::string> email_missing(const EmailConfig &config);
std::optional<std::string> telegram_missing(const TelegramConfig &config);
// The Bot API base address (setting or default, without a trailing "/").
std::string telegram_api_base(const db::Database &db);

// ---- secrets -----------------------------------------------------------------------------------

// "email" -> "notify_email_password", "telegram" -> "notify_telegram_token"; any other name
// throws lumora::Error "unknown channel: {channel}".
std::string_view secret_entry(std::string_view channel);
// An entry exists and is not blank; a keychain failure counts as not set.
bool secret_set(std::string_view account);

// `text` with every occurrence of `secret` replaced by "[redacted]".
std::string mask_secret(std::string text, std::string_view secret);

// ---- delivery ----------------------------------------------------------------------------------

// Asked while a network channel waits (connecting, for the answer): false ends the send at once
// as a failure of its channel. The reminder loop hangs the exit's stop and deadline on it. Empty:
// the channel's own time-outs alone.
using KeepGoing = std::function<bool()>;

// One result per enabled channel, in the order local, telegram, email; never throws.
std::vector<ChannelResult> send_all(const db::Database &db, const std::string &title,
                                    const std::string &body, const KeepGoing &keep_going = {});

// A desktop notification from "com.lumora" through the freedesktop notification service,
// waiting at most 10 s for its answer; `keep_going` answering false ends the wait at once.
// Throws lumora::Error "local notification: {error}".
void send_local(const std::string &title, const std::string &body,
                const KeepGoing &keep_going = {});

// {"chat_id": chat id as stored, "text": title + "\n" + body}.
std::string telegram_body(std::string_view chat_id, std::string_view title, std::string_view body);
// base + "/bot" + token + "/sendMessage".
std::string telegram_send_url(std::string_view base, std::string_view token);
// A token of digits, ":" and then letters, digits, "_" or "-": anything else could change the
// request's path or add a query, so it is refused before any request.
bool valid_telegram_token(std::string_view token);
// Throws lumora::Error with one of the "telegram ..." texts; the token is in none of them.
void send_telegram(std::string_view api_base, std::string_view token, std::string_view chat_id,
                   std::string_view title, std::string_view body, const KeepGoing &keep_going = {});

// Throws lumora::Error with one of the "sender address", "recipient", "build mail", "smtp relay"
// and "smtp send" texts; the password is in none of them.
void send_email(const EmailConfig &config, std::string_view password, std::string_view title,
                std::string_view body, const KeepGoing &keep_going = {});

} // namespace lumora::notify
