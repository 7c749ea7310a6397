#pragma once
// The e-mail message the relay is handed: libcurl sends but does not build messages, so the
// mailboxes are parsed and the header and body written here.
#include <cstdint>
#include <string>
#include <string_view>

namespace lumora::notify::mail {

struct Mailbox {
    std::string name;    // display name; empty when none was given
    std::string address; // local@domain
};

// "Name <address>", "\"Name\" <address>" or a bare address. Throws lumora::Error with what is
// wrong ("invalid email address: ...", "missing closing '>'" ...).
Mailbox parse_mailbox(std::string_view text);

// The mailbox as a header writes it: the name quoted or RFC 2047-encoded as needed.
std::string format_mailbox(const Mailbox &mailbox);

// A header value for unstructured text: as it is when it is short printable ASCII, otherwise as
// RFC 2047 encoded words (UTF-8, Base64) on folded lines. Throws lumora::Error "header value
// holds a line break" for CR or LF.
std::string encode_header_text(std::string_view text);

// "Tue, 01 Jul 2025 10:00:00 +0000" for Unix seconds, in UTC.
std::string rfc5322_date(std::int64_t unix_seconds);

// The whole message: From, To, Subject, Date, Message-ID, MIME-Version, a UTF-8 plain-text body
// in Base64 with CRLF line ends. Throws lumora::Error as encode_header_text() does.
std::string build_message(const Mailbox &from, const Mailbox &to, std::string_view subject,
                          std::string_view body, std::int64_t unix_seconds);

} // namespace lumora::notify::mail
