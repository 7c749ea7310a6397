/*
 * Picks a decoder for a C++ type at compile time: each Decode specialisation has a from() that
 * returns the value or throws DecodeError. The optional and vector forms call the decoder of their
 * element, so nested types decode by recursion and an error deep inside ends the whole decoding.
 * Wrong kinds of value go through mismatch, which words the message with describe_json; numbers
 * out of range and unknown enumeration texts throw their own.
 */
#pragma once
// Strict decoding of command arguments: strings only from strings, booleans only from true and
// false, integers only from numbers written without fraction or exponent and within range.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::commands {

// A value that does not decode; `what()` is the detail placed after the key and command name.
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "string \"12\"", "floating point `12.0`", ...: how a mismatching value is described.
std::string describe_json(const nlohmann::json &v);
[[noreturn]] void mismatch(const nlohmann::json &v, const char *expected);

// Declared but not defined, so decoding an unsupported type fails to compile. The second parameter
// gives enable_if its place.
template <typename T, typename = void> struct Decode;

template <> struct Decode<std::string> {
    static constexpr bool optional = false;
    static std::string from(const nlohmann::json &v) {
        if (!v.is_string())
            mismatch(v, "a string");
        return v.get<std::string>();
    }
};

template <> struct Decode<bool> {
    static constexpr bool optional = false;
    static bool from(const nlohmann::json &v) {
        if (!v.is_boolean())
            mismatch(v, "a boolean");
        return v.get<bool>();
    }
};

template <typename T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr bool optional = false;
    static T from(const nlohmann::json &v) {
        const char *expected = std::is_signed_v<T> ? "an integer" : "an unsigned integer";
        // Tested first because is_number_integer also holds for unsigned values, and one above the
        // int64 maximum would come out wrong from get<std::int64_t>().
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            // Compared in 64 bits before narrowing: 300 for a std::uint8_t exceeds 255 and throws
            // instead of becoming 44.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw DecodeError("invalid value: integer `" + std::to_string(u) + "`, expected " +
                                  expected + " in range");
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            // For an unsigned T the minimum is 0, so -1 stops here. The s > 0 test keeps negatives
            // out of the unsigned comparison, where -1 would be huge and fail for signed types
            // too.
            if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (s > 0 && static_cast<std::uint64_t>(s) >
                              static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
                throw DecodeError("invalid value: integer `" + std::to_string(s) + "`, expected " +
                                  expected + " in range");
            return static_cast<T>(s);
        }
        // Floating point values land here even when whole, so 12.0 is refused.
        mismatch(v, expected);
    }
};

template <> struct Decode<double> {
    static constexpr bool optional = false;
    static double from(const nlohmann::json &v) {
        // Integers pass as well: 3 decodes to 3.0.
        if (!v.is_number())
            mismatch(v, "a number");
        return v.get<double>();
    }
};

template <> struct Decode<float> {
    static constexpr bool optional = false;
    static float from(const nlohmann::json &v) {
        if (!v.is_number())
            mismatch(v, "a number");
        return static_cast<float>(v.get<double>());
    }
};

template <> struct Decode<nlohmann::json> {
    static constexpr bool optional = false;
    // Takes whatever is there, null included.
    static nlohmann::json from(const nlohmann::json &v) { return v; }
};

template <typename T> struct Decode<std::optional<T>> {
    static constexpr bool optional = true;
    static std::optional<T> from(const nlohmann::json &v) {
        // Null is settled before the inner decoder sees it, so an optional nlohmann::json yields
        // none, not a JSON null.
        if (v.is_null())
            return std::nullopt;
        return Decode<T>::from(v);
    }
};

template <typename T> struct Decode<std::vector<T>> {
    static constexpr bool optional = false;
    static std::vector<T> from(const nlohmann::json &v) {
        if (!v.is_array())
            mismatch(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto &e : v)
            out.push_back(Decode<T>::from(e));
        return out;
    }
};

// Enumerations that travel as one of a fixed set of strings.
template <typename E> struct StringEnum {
    static constexpr bool optional = false;
    static E from(const nlohmann::json &v) {
        if (!v.is_string())
            mismatch(v, "a string");
        const auto &s = v.get_ref<const std::string &>();
        // E is a class whose kNames lists pairs of text and value; the match is exact, including
        // case.
        for (const auto &[name, value] : E::kNames)
            if (s == name)
                return value;
        // With names a and b, the text x gives "unknown variant `x`, expected one of `a` `b`".
        std::string expected = "one of";
        for (const auto &[name, value] : E::kNames)
            expected += std::string(" `") + name + "`";
        throw DecodeError("unknown variant `" + s + "`, expected " + expected);
    }
};

} // namespace lumora::commands
