#pragma once
// A test key pair made and used by Debian's minisign program, so the signatures checked are the
// ones an independent signer writes.
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "support/test_support.hpp"

namespace lumora::test {

inline bool have_minisign() { return std::filesystem::exists("/usr/bin/minisign"); }

class MinisignSigner {
  public:
    // A key pair without a password in `dir`.
    explicit MinisignSigner(const std::filesystem::path &dir)
        : pub_(dir / "key.pub"), sec_(dir / "key.sec") {
        std::filesystem::create_directories(dir);
        auto r = run_process({"minisign", "-G", "-f", "-W", "-p", pub_, "-s", sec_});
        if (r.exit_code != 0)
            throw std::runtime_error("minisign -G: " + r.err);
    }

    std::string public_file() const { return read_file(pub_); }
    // The public-key file as a build setting holds it.
    std::string public_key_setting() const { return base64::encode(public_file()); }

    // The signature file's text for `file`; `legacy` makes the non-prehashed form.
    std::string sign(const std::filesystem::path &file, const std::string &trusted_comment,
                     bool legacy = false) const {
        const auto sig = file.string() + ".minisig";
        std::vector<std::string> argv = {"minisign", "-S", "-s", sec_, "-m",
                                         file,       "-x", sig,  "-t", trusted_comment};
        if (legacy)
            argv.push_back("-l");
        auto r = run_process(argv);
        if (r.exit_code != 0)
            throw std::runtime_error("minisign -S: " + r.err);
        auto text = read_file(sig);
        std::filesystem::remove(sig);
        return text;
    }

  private:
    std::filesystem::path pub_;
    std::filesystem::path sec_;
};

} // namespace lumora::test
