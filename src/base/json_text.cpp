#include "base/json_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace lumora::json_text {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid (overlong
// forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_length(const unsigned char *s, std::size_t i, std::size_t n) {
    const unsigned char c = s[i];
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        const unsigned char c1 = s[i + 1];
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        const unsigned char c1 = s[i + 1];
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// 0: copied as it is; 1: escaped; 2: the lead byte of a multi-byte sequence (or not UTF-8).
constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = 2;
    return t;
}();

// The binary subtype that marks written JSON text ("JSON" in ASCII).
constexpr std::uint64_t kWrittenSubtype = 0x4A534F4E;

// The bytes among the eight at `p` that need a look (a control, quote, backslash or non-ASCII
// byte), each marked by its high bit: the usual bit tricks for "a byte below n" and "a zero
// byte". A borrow can mark a byte above a marked one, never below, so the lowest mark is true.
std::uint64_t special8(const unsigned char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const std::uint64_t control = (v - kOnes * 0x20) & ~v & kHigh;
    return (v & kHigh) | control | zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\'));
}

// The first byte at or after `i` that needs a look, or `n`.
std::size_t next_special(const unsigned char *p, std::size_t i, std::size_t n) {
    static_assert(std::endian::native == std::endian::little, "the lowest byte comes first");
    for (; i + 8 <= n; i += 8)
        if (const std::uint64_t marks = special8(p + i))
            return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    while (i < n && kClass[p[i]] == 0)
        ++i;
    return i;
}

// Writes the escape of a byte of class 1.
char *put_escape(char *d, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    *d++ = '\\';
    switch (c) {
    case '"':
        *d++ = '"';
        break;
    case '\\':
        *d++ = '\\';
        break;
    case '\b':
        *d++ = 'b';
        break;
    case '\t':
        *d++ = 't';
        break;
    case '\n':
        *d++ = 'n';
        break;
    case '\f':
        *d++ = 'f';
        break;
    case '\r':
        *d++ = 'r';
        break;
    default:
        *d++ = 'u';
        *d++ = '0';
        *d++ = '0';
        *d++ = kHex[c >> 4];
        *d++ = kHex[c & 0xF];
    }
    return d;
}

// Invalid UTF-8 goes through nlohmann's own replacement rules, so the output stays identical.
std::string replaced(std::string_view s) {
    return nlohmann::ordered_json(std::string(s))
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_string(std::string &out, std::string_view s) {
    const std::size_t base = out.size();
    out.resize(base + string_room(s));
    char *end = write_string(out.data() + base, s);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

void append_real(std::string &out, double x) {
    char buf[kRealRoom];
    out.append(buf, static_cast<std::size_t>(write_real(buf, x) - buf));
}

void append_integer(std::string &out, std::int64_t v) {
    char buf[kIntegerRoom];
    out.append(buf, static_cast<std::size_t>(write_integer(buf, v) - buf));
}

} // namespace

char *write_string(char *d, std::string_view s) {
    const auto *const p = reinterpret_cast<const unsigned char *>(s.data());
    const std::size_t n = s.size();
    char *const start = d;
    *d++ = '"';
    std::size_t run = 0; // start of the plain run not yet copied
    for (std::size_t i = next_special(p, 0, n); i < n; i = next_special(p, i, n)) {
        const unsigned char c = p[i];
        if (kClass[c] == 2) {
            const std::size_t len = utf8_length(p, i, n);
            if (len == 0) {
                const std::string text = replaced(s); // each bad byte becomes three: within room
                std::memcpy(start, text.data(), text.size());
                return start + text.size();
            }
            i += len;
            continue;
        }
        std::memcpy(d, p + run, i - run);
        d = put_escape(d + (i - run), c);
        run = ++i;
    }
    std::memcpy(d, p + run, n - run);
    d += n - run;
    *d++ = '"';
    return d;
}

char *write_real(char *d, double x) {
    if (!std::isfinite(x)) {
        std::memcpy(d, "null", 4);
        return d + 4;
    }
    return nlohmann::detail::to_chars(d, d + kRealRoom, x);
}

char *write_integer(char *d, std::int64_t v) { return std::to_chars(d, d + kIntegerRoom, v).ptr; }

nlohmann::ordered_json written(std::vector<std::uint8_t> &&text) {
    return nlohmann::ordered_json::binary(std::move(text), kWrittenSubtype);
}

std::optional<std::string_view> written_text(const nlohmann::ordered_json &v) {
    if (!v.is_binary())
        return std::nullopt;
    const auto &b = v.get_binary();
    if (!b.has_subtype() || b.subtype() != kWrittenSubtype)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char *>(b.data()), b.size());
}

bool is_bytes(const nlohmann::ordered_json &v) { return v.is_binary() && !written_text(v); }

void append(std::string &out, const nlohmann::ordered_json &v) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
    case T::null:
    case T::discarded:
        out.append("null");
        return;
    case T::boolean:
        out.append(v.get_ref<const bool &>() ? "true" : "false");
        return;
    case T::number_integer:
        append_integer(out, v.get_ref<const std::int64_t &>());
        return;
    case T::number_unsigned:
        out.append(std::to_string(v.get_ref<const std::uint64_t &>()));
        return;
    case T::number_float:
        append_real(out, v.get_ref<const double &>());
        return;
    case T::string:
        append_string(out, v.get_ref<const std::string &>());
        return;
    case T::array: {
        out.push_back('[');
        bool first = true;
        for (const auto &item : v) {
            if (!first)
                out.push_back(',');
            first = false;
            append(out, item);
        }
        out.push_back(']');
        return;
    }
    case T::object: {
        out.push_back('{');
        bool first = true;
        for (const auto &[key, item] : v.get_ref<const nlohmann::ordered_json::object_t &>()) {
            if (!first)
                out.push_back(',');
            first = false;
            append_string(out, key);
            out.push_back(':');
            append(out, item);
        }
        out.push_back('}');
        return;
    }
    case T::binary:
        if (auto text = written_text(v))
            out.append(*text);
        else
            out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
}

std::string dump(const nlohmann::ordered_json &value) {
    std::string out;
    append(out, value);
    return out;
}

double float_value(float v) {
    if (!std::isfinite(v))
        return static_cast<double>(v);
    // At most 9 significant digits: the double nearest them prints back as the same digits.
    char buf[64];
    const auto written = std::to_chars(buf, buf + sizeof buf, v);
    double out = 0;
    std::from_chars(buf, written.ptr, out);
    return out;
}

} // namespace lumora::json_text
