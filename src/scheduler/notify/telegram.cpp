/*
 * Sends one message through the Telegram Bot API and turns each failure into an Error.
 * send_telegram checks the token and the address first, builds the URL and the JSON body, performs
 * the request and then reads the reply. The token is part of the URL, so text taken from a failure
 * is masked before it is thrown. The prefix of an error tells whether it came before an answer,
 * while reading one, or from the API itself.
 */
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "http/client.hpp"
#include "scheduler/notify/notify.hpp"

namespace lumora::notify {

namespace {

std::string without(std::string text, std::string_view part) {
    // An empty part matches at every position and erasing it removes nothing, so the loop below
    // would never end.
    if (part.empty())
        return text;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
    return text;
}

} // namespace

std::string telegram_body(std::string_view chat_id, std::string_view title, std::string_view body) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["chat_id"] = std::string(chat_id);
    j["text"] = std::string(title) + "\n" + std::string(body);
    // Invalid UTF-8 is replaced rather than refused: a message with a damaged byte still arrives.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string telegram_send_url(std::string_view base, std::string_view token) {
    return std::string(base) + "/bot" + std::string(token) + "/sendMessage";
}

// Digits, a colon, then letters, digits, '_' or '-': "12:aB_" passes, while ":ab", "12:" and
// "12:a:b" do not. The token goes into the URL path unescaped, so a '/' or '?' in it would change
// the path.
bool valid_telegram_token(std::string_view token) {
    const auto colon = token.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size())
        return false;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        const bool digit = c >= '0' && c <= '9';
        if (i < colon) {
            if (!digit)
                return false;
        } else if (i > colon && !(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

void send_telegram(std::string_view api_base, std::string_view token, std::string_view chat_id,
                   std::string_view title, std::string_view body, const KeepGoing &keep_going) {
    if (!valid_telegram_token(token))
        throw Error("telegram request: the stored bot token is malformed");
    if (!http::is_secure_or_loopback(api_base))
        throw Error("telegram request: the Bot API address must use https");
    const std::string url = telegram_send_url(api_base, token);
    const auto limits = network_timeouts();
    http::Request request =
        http::json_post(url, telegram_body(chat_id, title, body), std::nullopt,
                        http::Timeouts{.connect = limits.connect, .total = limits.total});
    // The same URL with the placeholder where the token stands, for logging.
    request.log_url = telegram_send_url(api_base, http::kRedacted);
    request.keep_going = keep_going;
    bool answered = false;
    // Set as soon as the headers arrive, so a connection lost during the body is reported as a
    // response failure. Returning true lets the transfer go on.
    request.on_response = [&answered](int, const http::Headers &) {
        answered = true;
        return true;
    };

    http::Response response;
    try {
        response = http::perform(request);
    } catch (const http::TransportError &e) {
        // The whole URL is removed before the token is masked: once the token inside it had
        // changed, the search would no longer find it.
        const std::string text = mask_secret(without(e.what(), url), token);
        throw Error((answered ? "telegram response: " : "telegram request: ") + text);
    }
    nlohmann::json reply;
    try {
        reply = json_strict::parse_bounded(response.body);
    } catch (const std::exception &e) {
        throw Error("telegram response: " + mask_secret(e.what(), token));
    }
    // Only a boolean true under "ok" is success. The HTTP status does not decide it and serves
    // just the error text below.
    if (reply.is_object()) {
        const auto ok = reply.find("ok");
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>())
            return;
    }
    std::string description = "unknown error";
    if (reply.is_object()) {
        const auto d = reply.find("description");
        if (d != reply.end() && d->is_string())
            description = d->get<std::string>();
    }
    throw Error("telegram API (" + http::status_text(response.status) +
                "): " + mask_secret(description, token));
}

} // namespace lumora::notify
