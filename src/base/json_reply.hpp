#pragma once
// The one strict reader of JSON records that come from outside (a provider's reply, a vendor's
// listing): json_strict refuses a repeated key, and the members are read here with the typed
// decoders of base/json_decode.hpp, so a required member that is missing, or any member of the
// wrong type, fails the whole record as a repeated key does. Unknown members are ignored.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "base/json_strict.hpp"

namespace lumora::json_reply {

using commands::Decode;
using commands::DecodeError;

// `v` itself when it is an object; "invalid type: ..., expected a map" otherwise.
inline const nlohmann::json &object(const nlohmann::json &v) {
    if (!v.is_object())
        commands::mismatch(v, "a map");
    return v;
}

// The member `key` of the object `obj`, decoded as T. Missing: T's empty value when T is
// optional, else "missing field `{key}`". A null is absent only for an optional T.
template <typename T> T member(const nlohmann::json &obj, std::string_view key) {
    auto it = object(obj).find(key);
    if (it == obj.end()) {
        if constexpr (Decode<T>::optional)
            return T{};
        else
            throw DecodeError("missing field `" + std::string(key) + "`");
    }
    return Decode<T>::from(*it);
}

// A whole record from its text: strict parsing, then Decode<T>. Any failure throws (the parse's
// own error, json_strict::DuplicateKey, or DecodeError); its text says what was wrong.
template <typename T> T read(std::string_view text) {
    return Decode<T>::from(json_strict::parse(text));
}

} // namespace lumora::json_reply
