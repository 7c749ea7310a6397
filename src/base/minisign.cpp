/*
 * Parses minisign public keys and signature files, and checks a file against them with OpenSSL's
 * Ed25519 and BLAKE2b-512. Both parsers cut the text with lines_of and pass the base64 lines
 * through decode_line, which insists on an exact length, so the fields can be cut out by offset.
 * verify_file compares the key ids, verifies the first signature over what signed_bytes returns,
 * and then the global signature over the first one and the trusted comment. A parsed Signature
 * proves nothing until verify_file has returned without throwing.
 */
#include "base/minisign.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.hpp"

namespace lumora::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a small text file, without their ends ("\n" or "\r\n"); a final empty line (the
// file's last newline) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos)
            break;
        // A text that ended with this newline is now empty and the loop stops: "a\n" gives one
        // line, while "a\n\nb" keeps the empty line in the middle.
        text.remove_prefix(end + 1);
    }
    return out;
}

// The bounds are not checked here: the caller must know that at + N lies within `bytes`, which
// decode_line's exact size gives it.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t> &bytes, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + N),
              out.begin());
    return out;
}

std::vector<std::uint8_t> decode_line(std::string_view line, std::size_t size, const char *what) {
    auto bytes = base64::try_decode(line);
    if (!bytes || bytes->size() != size)
        throw FormatError(std::string(what) + " is not " + std::to_string(size) +
                          " bytes of base64");
    return *bytes;
}

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// `sig` must point at 64 bytes. A check that cannot be set up throws, while a signature that does
// not fit returns false, so that verify_file can say which of the two failed.
bool ed25519_verifies(const PublicKey &key, const std::uint8_t *sig, const void *message,
                      std::size_t size) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing; the message then has to be
    // given in one call, whole.
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw Error("signature check: Ed25519 is not available");
    // Only 1 means verified; 0 and OpenSSL's error codes both become false.
    return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char *>(message),
                            size) == 1;
}

// The file's bytes as the signature covers them: its BLAKE2b-512 digest, or the whole content.
std::vector<std::uint8_t> signed_bytes(const std::filesystem::path &file, bool prehashed) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw Error("signature check: cannot read " + file.string());
    MdCtx ctx(EVP_MD_CTX_new());
    if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
        throw Error("signature check: BLAKE2b-512 is not available");
    std::vector<std::uint8_t> whole;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read is usually short and sets the fail state, yet its bytes count, so gcount()
        // is used and not the stream's state.
        const auto n = static_cast<std::size_t>(in.gcount());
        if (prehashed)
            EVP_DigestUpdate(ctx.get(), buf.data(), n);
        else
            whole.insert(whole.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    // The loop ends in the same way at the end of the file and on a read error; only bad() tells
    // them apart.
    if (in.bad())
        throw Error("signature check: cannot read " + file.string());
    if (!prehashed)
        return whole;
    std::vector<std::uint8_t> digest(64);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != 64)
        throw Error("signature check: BLAKE2b-512 failed");
    return digest;
}

} // namespace

PublicKey parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (!lines.empty() && lines.front().starts_with(kUntrusted))
        lines.erase(lines.begin());
    if (lines.size() != 1)
        throw FormatError("a public key is one base64 line after its comment");
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
    auto bytes = decode_line(lines.front(), 42, "the public key");
    if (bytes[0] != 'E' || bytes[1] != 'd')
        throw FormatError("the public key is not an Ed25519 key");
    return {take<8>(bytes, 2), take<32>(bytes, 10)};
}

Signature parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        throw FormatError("a signature has four lines: untrusted comment, signature, trusted "
                          "comment, global signature");
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    auto bytes = decode_line(lines[1], 74, "the signature");
    Signature sig;
    if (bytes[0] == 'E' && bytes[1] == 'D')
        sig.prehashed = true;
    else if (bytes[0] == 'E' && bytes[1] == 'd')
        sig.prehashed = false;
    else
        throw FormatError("the signature's algorithm is neither \"ED\" nor \"Ed\"");
    sig.key_id = take<8>(bytes, 2);
    sig.signature = take<64>(bytes, 10);
    // Copied, as the lines are only views into the caller's text.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    sig.global_signature = take<64>(decode_line(lines[3], 64, "the global signature"), 0);
    return sig;
}

void verify_file(const PublicKey &key, const Signature &sig, const std::filesystem::path &file) {
    // Comparing the ids first gives a message that names both keys; the proof itself comes from
    // the two checks below.
    if (sig.key_id != key.key_id)
        throw Mismatch("it was made with key " + key_id_text(sig.key_id) + ", not with key " +
                       key_id_text(key.key_id));
    auto message = signed_bytes(file, sig.prehashed);
    if (!ed25519_verifies(key, sig.signature.data(), message.data(), message.size()))
        throw Mismatch("it does not match the file");
    // The global signature covers the 64 raw signature bytes followed by the comment's text,
    // without its label. This ties the comment to this very signature.
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    if (!ed25519_verifies(key, sig.global_signature.data(), global.data(), global.size()))
        throw Mismatch("its trusted comment was altered");
}

std::string key_id_text(const KeyId &id) {
    std::string out;
    char digits[3];
    // Stored little-endian; minisign prints the number.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(digits, sizeof digits, "%02X", *it);
        out += digits;
    }
    // A number: no leading zeros.
    const auto first = out.find_first_not_of('0');
    // The bytes 44 9E 49 64 93 3E 8D 08 are read from the back as "088D3E9364499E44" and returned
    // as "88D3E9364499E44"; an id of zeros gives "0".
    return first == std::string::npos ? "0" : out.substr(first);
}

} // namespace lumora::minisign
