#pragma once
// Checking minisign signatures (Ed25519; the prehashed "ED" form, whose signature covers the
// file's BLAKE2b-512 digest, and the legacy "Ed" form over the file itself), so that what the
// program downloads and runs can be traced to the holder of one secret key. A signature counts
// only with its trusted comment, which the second (global) signature covers.
//
//   auto key = minisign::parse_public_key(key_file_text);
//   auto sig = minisign::parse_signature(sig_file_text);
//   minisign::verify_file(key, sig, "/tmp/package.tar.gz"); // throws minisign::Mismatch
//   use(sig.trusted_comment);
//
// Thread safety: free functions over values; any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumora::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true; // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // without its "trusted comment: " label
    std::array<std::uint8_t, 64> global_signature{};
};

// Text that is not in the format; the message says which part.
class FormatError : public Error {
  public:
    using Error::Error;
};

// A signature that does not verify (another key, another file, an altered trusted comment).
class Mismatch : public Error {
  public:
    using Error::Error;
};

// The text of a public-key file: an optional "untrusted comment: " line, then the base64 line.
PublicKey parse_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Signature parse_signature(std::string_view text);

// Throws Mismatch unless `sig` was made by `key` over the file's content and its trusted comment;
// a file that cannot be read is an Error. A legacy signature reads the whole file into memory.
void verify_file(const PublicKey &key, const Signature &sig, const std::filesystem::path &file);

// The key id as minisign prints it: the little-endian number in hexadecimal ("5201E94895BF5282",
// "88D3E9364499E44").
std::string key_id_text(const KeyId &id);

} // namespace lumora::minisign
