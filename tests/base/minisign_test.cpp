// Signatures written by the minisign program, checked by our reader: both forms verify, and any
// change to the file, the trusted comment or the key is caught.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

#include "base/minisign.hpp"
#include "support/minisign_signer.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using test::MinisignSigner;

// Gives each test a key pair, a file to sign and a folder for both. Tests sign through signer_ and
// check the result with our own parser and verifier, so the two sides share no code for the
// format.
class Minisign : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_minisign())
            SKIP_WITHOUT_DEPENDENCY() << "the minisign program";
        signer_.emplace(dir_.path() / "keys");
        file_ = dir_.path() / "package.bin";
        test::write_file(file_, std::string(200'000, 'x') + "end");
    }
    minisign::PublicKey key() const { return minisign::parse_public_key(signer_->public_file()); }

    test::TempDir dir_;
    // Optional because it can be built only in SetUp(), after the check for the program. Declared
    // after dir_, it is destroyed before the folder that holds its keys.
    std::optional<MinisignSigner> signer_;
    fs::path file_;
};

TEST_F(Minisign, VerifiesBothFormsTheProgramWrites) {
    const auto k = key();
    // The key id reads as the program prints it at the end of the key file's comment.
    const auto file = signer_->public_file();
    // Only the first line is compared; the key itself follows on the next one.
    EXPECT_EQ(file.substr(0, file.find('\n')),
              "untrusted comment: minisign public key " + minisign::key_id_text(k.key_id));
    // The legacy form signs the file's bytes themselves, the prehashed one their BLAKE2b-512 hash,
    // so the verifier has to choose by what the signature says.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto sig = minisign::parse_signature(signer_->sign(file_, "version:1.2.3 file:a", legacy));
        EXPECT_EQ(sig.prehashed, !legacy);
        EXPECT_EQ(sig.trusted_comment, "version:1.2.3 file:a");
        EXPECT_NO_THROW(minisign::verify_file(k, sig, file_));
    }
}

TEST_F(Minisign, RefusesAnyChange) {
    MinisignSigner other(dir_.path() / "other");
    const auto other_key = minisign::parse_public_key(other.public_file());
    // change gets the parsed comment, the file's path and the key by reference and alters one of
    // them; error is a part of the message expected from verify_file().
    struct Case {
        const char *name;
        bool legacy;
        std::function<void(std::string &comment, fs::path &file, minisign::PublicKey &key)> change;
        const char *error;
    };
    const fs::path altered = dir_.path() / "altered.bin";
    // Same length, and only the last of 200,003 bytes differs, so a check of the size or of the
    // first blocks alone would miss it.
    test::write_file(altered, std::string(200'000, 'x') + "enD");
    const Case cases[] = {
        {"another file", false, [&](auto &, auto &f, auto &) { f = altered; }, "match the file"},
        {"another file, legacy", true, [&](auto &, auto &f, auto &) { f = altered; },
         "match the file"},
        {"altered comment", false, [](auto &c, auto &, auto &) { c = "version:9.9.9 file:a"; },
         "trusted comment was altered"},
        {"another key", false, [&](auto &, auto &, auto &k) { k = other_key; }, "made with key"},
        // The same id on another key: only the signature itself can tell.
        {"another key, same id", false, [&](auto &, auto &, auto &k) { k.key = other_key.key; },
         "match the file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Signed and parsed anew for each case, since change() writes into the result. Altering
        // the comment after parsing leaves the global signature, which covers it, as it was.
        auto sig =
            minisign::parse_signature(signer_->sign(file_, "version:1.2.3 file:a", c.legacy));
        auto k = key();
        fs::path file = file_;
        c.change(sig.trusted_comment, file, k);
        EXPECT_THAT(test::error_of([&] { minisign::verify_file(k, sig, file); }),
                    ::testing::HasSubstr(c.error));
    }
}

TEST_F(Minisign, RefusesTextOutOfFormat) {
    const std::string good = signer_->sign(file_, "t");
    // Four lines: the untrusted comment, the signature, the trusted comment and the global
    // signature. The broken texts below are built from these.
    const auto lines = [&] {
        std::vector<std::string> out;
        std::stringstream in(good);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }();
    const auto join = [](std::vector<std::string> l) {
        std::string s;
        for (auto &x : l)
            s += x + "\n";
        return s;
    };
    auto bad_alg = lines;
    // In base64 "U" is 20 and "V" is 21; the added bit turns the second byte from 0x44 into 0x54,
    // so "ED" becomes "ET" while the line stays decodable.
    bad_alg[1][1] = 'V'; // "RU..." is "ED"; this makes another algorithm name
    // Each text has one fault. Cutting four characters removes three whole bytes, so the shortened
    // line is still valid base64 and has to be refused for its content.
    const std::string signatures[] = {
        join({lines[0], lines[1], lines[2]}),                     // no global signature
        join({lines[0], lines[1], "comment: t", lines[3]}),       // unlabelled trusted comment
        join({lines[0], lines[1].substr(4), lines[2], lines[3]}), // short signature
        join(bad_alg),
    };
    for (const auto &text : signatures)
        EXPECT_THROW(minisign::parse_signature(text), minisign::FormatError) << text;
    // From nothing at all, through a comment with no key line, to "RWQ=", which decodes well but
    // to just two bytes.
    const std::string keys[] = {"", "untrusted comment: x\n", "untrusted comment: x\nRWQ=\n",
                                // an "ED" signature line is no key
                                "untrusted comment: x\n" + lines[1] + "\n"};
    // The type matters as much as the refusal: any other exception fails the test.
    for (const auto &text : keys)
        EXPECT_THROW(minisign::parse_public_key(text), minisign::FormatError) << text;
}

} // namespace
} // namespace lumora
