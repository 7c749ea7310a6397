#include "base/json_text.hpp"

#include <array>
#include <cmath>
#include <cstdint>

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

// True when the string was written; false when it holds invalid UTF-8, which the caller hands to
// nlohmann's own replacement rules so the output stays identical.
bool append_string(std::string &out, const std::string &s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto *const p = reinterpret_cast<const unsigned char *>(s.data());
    const std::size_t n = s.size();
    const std::size_t mark = out.size();
    out.push_back('"');
    std::size_t run = 0; // start of the pending plain run
    std::size_t i = 0;
    for (;;) {
        while (i < n && kClass[p[i]] == 0)
            ++i;
        if (i == n)
            break;
        const unsigned char c = p[i];
        if (kClass[c] == 2) {
            const std::size_t len = utf8_length(p, i, n);
            if (len == 0) {
                out.resize(mark);
                return false;
            }
            i += len;
            continue;
        }
        out.append(s, run, i - run);
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        std::size_t esc_len = 2;
        switch (c) {
        case '"':
            esc[1] = '"';
            break;
        case '\\':
            esc[1] = '\\';
            break;
        case '\b':
            esc[1] = 'b';
            break;
        case '\t':
            esc[1] = 't';
            break;
        case '\n':
            esc[1] = 'n';
            break;
        case '\f':
            esc[1] = 'f';
            break;
        case '\r':
            esc[1] = 'r';
            break;
        default:
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = kHex[c >> 4];
            esc[5] = kHex[c & 0xF];
            esc_len = 6;
        }
        out.append(esc, esc_len);
        run = ++i;
    }
    out.append(s, run, n - run);
    out.push_back('"');
    return true;
}

void append_text(std::string &out, const std::string &s) {
    if (!append_string(out, s))
        out += nlohmann::ordered_json(s).dump(-1, ' ', false,
                                              nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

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
        out.append(std::to_string(v.get_ref<const std::int64_t &>()));
        return;
    case T::number_unsigned:
        out.append(std::to_string(v.get_ref<const std::uint64_t &>()));
        return;
    case T::number_float: {
        const double x = v.get_ref<const double &>();
        if (!std::isfinite(x)) {
            out.append("null");
            return;
        }
        std::array<char, 64> buf{};
        char *end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), x);
        out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
        return;
    }
    case T::string:
        append_text(out, v.get_ref<const std::string &>());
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
            append_text(out, key);
            out.push_back(':');
            append(out, item);
        }
        out.push_back('}');
        return;
    }
    case T::binary:
        out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return;
    }
}

std::string dump(const nlohmann::ordered_json &value) {
    std::string out;
    append(out, value);
    return out;
}

} // namespace lumora::json_text
