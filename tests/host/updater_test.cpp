// The updater against a loopback release server: a package signed with a test key replaces a
// bundle folder; anything that does not check out leaves the folder exactly as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "host/updater.hpp"
#include "support/fake_http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Runs the updater's check, install and version comparison against a local HTTP server and real
// folders. The fixture holds one manifest and one package; a test fills them through serve or
// serve_release, and the server's handlers hand out whatever is there when a request comes. config
// points the updater at that server, the test key and an install folder. Results are judged on
// disk, by comparing snapshots of the folder and looking for working folders left beside it. The
// mutex guards the manifest and package, which the test changes while the server's thread may read
// them.
constexpr const char *kPlatform = "linux-x86_64";

// Every entry below `dir`: content (or link target) and permission bits.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
    // Keys are relative paths in a sorted map, so two trees compare equal wherever they lie and in
    // whatever order the disk lists them.
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const auto rel = e.path().lexically_relative(dir).string();
        // Taken from the entry itself without following links, and written in decimal: 0755
        // appears as 493 and 0644 as 420.
        const auto perms = std::to_string(static_cast<int>(e.symlink_status().permissions()));
        // Links are tested first because is_regular_file follows them, and a link to a library
        // would otherwise be recorded as a file.
        if (e.is_symlink())
            out[rel] = "link " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = perms + " " + test::read_file(e.path());
        else
            out[rel] = perms + " folder";
    }
    return out;
}

// Folders the updater left beside the install folder.
std::vector<std::string> leftovers(const fs::path &parent) {
    // Looks at the direct entries of the parent only. An empty result means no working folder
    // remains.
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(parent))
        if (e.path().filename().string().starts_with(".lumora-update-"))
            out.push_back(e.path().filename());
    return out;
}

// Sets up an installed 0.1.0 bundle and a release server for each test. The helpers make packages,
// signatures and manifests separately, so a test can combine parts that do not belong together.
class Updater : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_minisign())
            SKIP_WITHOUT_DEPENDENCY() << "the minisign program";
        // The signer is optional so that it can be made here, after the check that the minisign
        // program exists.
        signer_.emplace(dir_.path() / "keys");
        install_ = dir_.path() / "apps" / "lumora";
        fs::create_directories(install_ / "share");
        write(install_ / "lumora", "old program", true);
        write(install_ / ".lumora-bundle", "0.1.0");
        // No package made here contains this file, so its absence afterwards shows the folder was
        // replaced and not merged.
        write(install_ / "share" / "old-only.txt", "gone after the update");
        server_.get(R"(/updater/latest.json)", [this](const auto &, auto &res) {
            std::lock_guard lock(mu_);
            res.set_content(manifest_.dump(), "application/json");
        });
        // Any name under /pkg/ gets the same bytes, so the version in the URL does not choose the
        // package. Mismatches are staged through the manifest and the signature instead.
        server_.get(R"(/pkg/(.+))", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mu_);
            res.set_content(package_, "application/gzip");
        });
    }

    // Sets the mode explicitly, so the permissions in a snapshot do not depend on the umask.
    static void write(const fs::path &p, const std::string &text, bool executable = false) {
        test::write_file(p, text);
        fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
    }

    // A package of version `version` (its marker saying so), made with tar.
    std::string make_package(const std::string &version) {
        const fs::path stage = dir_.path() / ("stage-" + version);
        // A test may build the same version more than once, and nothing from an earlier build
        // should get into the archive.
        fs::remove_all(stage);
        fs::create_directories(stage / "share" / "lib");
        write(stage / "lumora", "new program " + version, true);
        write(stage / ".lumora-bundle", version);
        write(stage / "share" / "new.txt", "new data");
        write(stage / "share" / "lib" / "libx.so.1", "library");
        // The link is relative, so it still resolves once the package is unpacked elsewhere.
        fs::create_symlink("libx.so.1", stage / "share" / "lib" / "libx.so");
        const fs::path out = dir_.path() / ("package-" + version + ".tar.gz");
        // Archiving "." from inside the stage puts the program and marker at the top of the
        // archive, with no enclosing folder.
        auto r = test::run_process({"tar", "-czf", out, "-C", stage, "."});
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return test::read_file(out);
    }

    // The signer works on a file, so the bytes are written out first. The result is base64
    // encoded, the form the manifest carries it in.
    std::string sign(const std::string &bytes, const std::string &comment) {
        const fs::path f = dir_.path() / "to-sign";
        test::write_file(f, bytes);
        return base64::encode(signer_->sign(f, comment));
    }

    std::string url_of(const std::string &version) {
        return server_.url() + "/pkg/lumora-" + version + "-linux-x86_64.tar.gz";
    }
    // Names the version and the same file name that url_of ends in, so a signature states which
    // release it was made for.
    std::string comment_for(const std::string &version) {
        return "timestamp:1 version:" + version + " file:lumora-" + version +
               "-linux-x86_64.tar.gz";
    }

    // Serves a release of `version` whose package and signature the test gives.
    void serve(const std::string &version, std::string package, const std::string &signature) {
        // The manifest and the package are replaced under one lock, so no request is answered
        // between the two changes.
        std::lock_guard lock(mu_);
        manifest_ = {
            {"version", version},
            {"notes", "Faster subtitles."},
            {"pub_date", "2026-12-01T12:00:00Z"},
            {"platforms", {{kPlatform, {{"url", url_of(version)}, {"signature", signature}}}}}};
        package_ = std::move(package);
    }
    void serve_release(const std::string &version) {
        auto pkg = make_package(version);
        // The package is copied and not moved, because the signature in the same call is made from
        // it and the order of evaluating arguments is not fixed.
        serve(version, pkg, sign(pkg, comment_for(version)));
    }

    // Describes a running 0.1.0, matching the marker in the install folder. An empty folder
    // argument means the fixture's own bundle; the tests of foreign folders pass theirs.
    updater::Config config(fs::path folder = {}) const {
        return {server_.url(), signer_->public_key_setting(), "0.1.0",
                folder.empty() ? install_ : folder, kPlatform};
    }

    test::TempDir dir_;
    std::optional<test::MinisignSigner> signer_;
    fs::path install_;
    test::FakeHttpServer server_;
    std::mutex mu_;
    // Starts as an empty object, so a request made before serve gets valid JSON without a version.
    json manifest_ = json::object();
    std::string package_;
};

TEST_F(Updater, InstallsASignedReleaseInPlaceOfTheBundle) {
    serve_release("0.2.0");
    // What an install cut off by a kill left behind goes with the next one.
    fs::create_directories(install_.parent_path() / ".lumora-update-Ab12Cd" / "new");
    auto update = updater::check(config());
    ASSERT_TRUE(update);
    EXPECT_EQ(updater::to_json(update), (nlohmann::ordered_json{{"version", "0.2.0"},
                                                                {"currentVersion", "0.1.0"},
                                                                {"notes", "Faster subtitles."},
                                                                {"date", "2026-12-01T12:00:00Z"},
                                                                {"installable", true}}));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto done =
        updater::download_and_install(config(), [&](std::uint64_t got, std::uint64_t total) {
            progress.push_back({got, total});
        });
    EXPECT_EQ(done.version, "0.2.0");
    // The updater reports the resolved path, which differs from install_ if the temporary folder
    // is reached through a link.
    EXPECT_EQ(done.folder, fs::weakly_canonical(install_));
    const auto size = package_.size();
    // Stops here when no progress was reported, since back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    // The last report must have both numbers equal to the package size, so progress ends at the
    // full amount.
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t(size), std::uint64_t(size)));

    // The whole tree is compared, so a leftover old file, a lost executable bit or a link unpacked
    // as a copy would each show up.
    EXPECT_EQ(snapshot(install_), (std::map<std::string, std::string>{
                                      {".lumora-bundle", "420 0.2.0"},
                                      {"lumora", "493 new program 0.2.0"},
                                      {"share", "493 folder"},
                                      {"share/new.txt", "420 new data"},
                                      {"share/lib", "493 folder"},
                                      {"share/lib/libx.so.1", "420 library"},
                                      {"share/lib/libx.so", "link libx.so.1"},
                                  }));
    EXPECT_THAT(leftovers(install_.parent_path()), ::testing::IsEmpty());
    // The running version is now the newest.
    auto after = config();
    // The running version comes from the config and not from the marker on disk, so the test
    // raises it by hand.
    after.current_version = "0.2.0";
    EXPECT_EQ(updater::check(after), std::nullopt);
}

TEST_F(Updater, RefusesWhatDoesNotCheckOutAndLeavesTheFolderAlone) {
    // A second key pair, whose signatures are well formed but do not belong to the configured
    // public key.
    test::MinisignSigner stranger(dir_.path() / "stranger");
    // serve is called in the loop just before the install, so each case replaces the release set
    // up by the one before.
    struct Case {
        const char *name;
        std::function<void()> serve;
        const char *error;
    };
    const Case cases[] = {
        {"signed over another file",
         [&] {
             serve("0.2.0", make_package("0.2.0"), sign("something else", comment_for("0.2.0")));
         },
         "signature does not match the downloaded package"},
        {"truncated package",
         [&] {
             auto pkg = make_package("0.2.0");
             auto sig = sign(pkg, comment_for("0.2.0"));
             // Signed whole and then served cut in half, so the signature is genuine but the bytes
             // no longer fit it.
             serve("0.2.0", pkg.substr(0, pkg.size() / 2), sig);
         },
         "signature does not match the downloaded package"},
        {"signed with another key",
         [&] {
             auto pkg = make_package("0.2.0");
             const fs::path f = dir_.path() / "stranger-pkg";
             test::write_file(f, pkg);
             serve("0.2.0", pkg, base64::encode(stranger.sign(f, comment_for("0.2.0"))));
         },
         "signature does not match the downloaded package: it was made with key"},
        {"older signed package offered as newer",
         [&] {
             auto pkg = make_package("0.2.0");
             // Package and signature agree with each other here. Only the manifest's 0.3.0
             // conflicts with the 0.2.0 named in the signed comment, so checking the bytes alone
             // would accept it.
             serve("0.3.0", pkg, sign(pkg, comment_for("0.2.0")));
         },
         "signature does not match the release"},
        {"downgrade", [&] { serve_release("0.0.9"); }, "not newer than the running 0.1.0"},
        {"same version", [&] { serve_release("0.1.0"); }, "not newer than the running 0.1.0"},
        {"signature not in the format",
         [&] { serve("0.2.0", make_package("0.2.0"), base64::encode("not a signature")); },
         "signature does not match: it is not a minisign signature"},
        {"signed package without the bundle marker",
         [&] {
             const fs::path stage = dir_.path() / "bare";
             fs::create_directories(stage);
             write(stage / "lumora", "x", true);
             const fs::path out = dir_.path() / "bare.tar.gz";
             test::run_process({"tar", "-czf", out, "-C", stage, "."});
             auto pkg = test::read_file(out);
             // The signature is valid, so the refusal has to come from the missing marker file
             // among the contents.
             serve("0.2.0", pkg, sign(pkg, comment_for("0.2.0")));
         },
         "not a Lumora bundle"},
    };
    // One snapshot serves all cases: each must leave the folder as it found it, or the next
    // comparison fails too.
    const auto before = snapshot(install_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        // Matching part of the message ties each refusal to its own cause, so a case stopped for
        // another reason does not pass.
        EXPECT_THAT(test::error_of([&] { updater::download_and_install(config()); }),
                    HasSubstr(c.error));
        EXPECT_EQ(snapshot(install_), before);
        EXPECT_THAT(leftovers(install_.parent_path()), ::testing::IsEmpty());
    }
}

TEST_F(Updater, LeavesProgramsItDidNotUnpackToTheirInstaller) {
    serve_release("0.2.0");
    // A sibling of the apps folder with no marker file in it, so the updater has no sign that it
    // unpacked it.
    const fs::path plain = dir_.path() / "tools";
    fs::create_directories(plain);
    struct Case {
        fs::path folder;
        std::string message;
    };
    std::vector<Case> cases = {
        {"/usr/lib/lumora", std::string(updater::kPackageManagerText)},
        // A folder only the package database knows as a package's.
        {"/etc/apt", std::string(updater::kPackageManagerText)},
        // A folder the learner shares with other programs is never swapped whole.
        {plain, "has no .lumora-bundle file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        // The release is still reported, with a message saying why it cannot be installed here, so
        // the user learns of it either way.
        auto update = updater::check(config(c.folder));
        ASSERT_TRUE(update);
        EXPECT_FALSE(update->installable);
        EXPECT_THAT(update->message, HasSubstr(c.message));
        // Installing must refuse by itself with the same reason, without relying on the caller
        // having looked at installable.
        EXPECT_THAT(test::error_of([&] { updater::download_and_install(config(c.folder)); }),
                    HasSubstr(c.message));
    }
    // Searches the folder that holds the plain one, where a started install would have put its
    // working folder.
    EXPECT_THAT(leftovers(dir_.path()), ::testing::IsEmpty());
}

TEST_F(Updater, CheckReadsTheManifestStrictly) {
    struct Case {
        json manifest;
        const char *error; // nullptr: no update
    };
    // The first two have no platforms yet give no error: 0.1.0 equals the running version and
    // 0.1.0-rc.1 comes before it, so nothing more is needed from the manifest. A missing version
    // or one like v0.2 is an error rather than "no update". The last is newer and has a URL, so
    // the missing signature is what gets reported.
    const Case cases[] = {
        {{{"version", "0.1.0"}}, nullptr},
        {{{"version", "0.1.0-rc.1"}}, nullptr},
        {{{"notes", "x"}}, "Update check failed: the manifest has no \"version\""},
        {{{"version", "v0.2"}}, "is not a version number"},
        {{{"version", "0.2.0"}, {"platforms", {{kPlatform, {{"url", "x"}}}}}},
         "the manifest has no \"signature\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.manifest.dump());
        {
            // The lock ends with this block, before check() runs. The server's handler takes the
            // same mutex, so holding it across the request would leave both sides waiting.
            std::lock_guard lock(mu_);
            manifest_ = c.manifest;
        }
        if (!c.error)
            EXPECT_EQ(updater::check(config()), std::nullopt);
        else
            EXPECT_THAT(test::error_of([&] { updater::check(config()); }), HasSubstr(c.error));
    }
    // A newer release without a package for this system is shown but cannot be installed.
    {
        std::lock_guard lock(mu_);
        // Newer, but listing only another architecture, which gives an update with a message
        // instead of an error.
        manifest_ = {{"version", "0.2.0"}, {"platforms", {{"linux-riscv64", json::object()}}}};
    }
    auto update = updater::check(config());
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->installable);
    EXPECT_THAT(update->message, HasSubstr("no package for this system (linux-x86_64)"));
}

TEST(UpdaterVersions, ComparesBySemanticPrecedence) {
    struct Case {
        const char *a, *b;
        // Empty means that the two cannot be compared because one is not a valid version.
        std::optional<int> order;
    };
    // Numbers compare as numbers, so 0.10.0 is above 0.9.0 and rc.11 above rc.2. A pre-release
    // comes before its release, a numeric part before a word (1 before beta), and a shorter list
    // before a longer one with the same start. Build metadata after the plus does not count.
    // Two-part versions, leading zeros, a leading v and an empty pre-release are rejected.
    const Case cases[] = {
        {"1.0.0", "0.9.9", 1},
        {"0.10.0", "0.9.0", 1},
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-rc.11", "1.0.0-rc.2", 1},
        {"1.0.0-rc.1", "1.0.0-rc.1.1", -1},
        {"1.0.0+build.7", "1.0.0", 0},
        {"1.0", "1.0.0", std::nullopt},
        {"01.0.0", "1.0.0", std::nullopt},
        {"v1.0.0", "1.0.0", std::nullopt},
        {"1.0.0-", "1.0.0", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto order = updater::compare_versions(c.a, c.b);
        // Only the sign of the result matters: it is reduced to -1, 0 or 1 before comparing, and
        // an empty result stays empty.
        EXPECT_EQ(order ? std::optional<int>((*order > 0) - (*order < 0)) : std::nullopt, c.order);
    }
}

} // namespace
} // namespace lumora
