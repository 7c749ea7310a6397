// Fetching and previewing plugin archives: the addresses downloaded, the download's failure
// texts (time and size bounded), and the preview's manifest check, skill list, checksum and
// staging folder.
#include <chrono>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "connectors/plugins/install.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::plugins::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The archive tests/connectors/plugins/make_zip.py writes for `files` (name -> text).
std::string zip(const test::TempDir &dir,
                const std::vector<std::pair<std::string, std::string>> &files) {
    // The array is built with push_back, so a list of one file stays an array. Each call
    // overwrites the same "archive.zip": the file on disk matches the bytes of the latest call
    // only, which the checksum test relies on.
    json spec = json::array();
    for (const auto &[name, data] : files)
        spec.push_back({{"name", name}, {"data", data}});
    const fs::path out = dir.path() / "archive.zip";
    auto r =
        test::run_process({"python3", LUMORA_SOURCE_DIR "/tests/connectors/plugins/make_zip.py",
                           out.string(), spec.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test::read_file(out);
}

// Returns the text of an Error so that it can be compared directly. When nothing is thrown, "(no
// failure)" makes the comparison fail with a readable message. Other exception types pass through
// and fail the test.
std::string failure(const std::function<void()> &f) {
    try {
        f();
    } catch (const Error &e) {
        return e.what();
    }
    return "(no failure)";
}

// The id has a capital and a blank on purpose: the preview is expected to turn it into "web-tools"
// and to leave the name as written.
const std::string kManifest = R"({"id": "Web Tools", "name": "Web tools"})";

TEST(PluginAddressTest, OnlyTheCodeHostsRepositoryShorthandIsRewritten) {
    const std::string host = std::string(code_host());
    const std::string head = "https://" + host + "/owner/repo/archive/HEAD.zip";
    std::string upper = host;
    // The cast to unsigned char is needed because toupper() is undefined for negative values,
    // which a plain char can hold.
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The rewrite needs https, the host in its exact lower-case spelling, and just an owner and a
    // repository in the path; ".git", doubled slashes and surrounding blanks do not prevent it.
    // Any other address only loses its blanks and trailing slashes, so "/owner/repo/tree/main/"
    // keeps its path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://" + host + "/owner/repo.git/", head},
        {"  https://" + host + "/owner/repo \n", head},
        {"https://" + host + "//owner//repo//", head},
        {"https://" + host + "/owner", "https://" + host + "/owner"},
        {"https://" + host + "/owner/repo/tree/main/", "https://" + host + "/owner/repo/tree/main"},
        {"http://" + host + "/owner/repo", "http://" + host + "/owner/repo"},
        {"https://" + upper + "/owner/repo", "https://" + upper + "/owner/repo"},
        {"https://" + host + "/", "https://" + host},
        {" owner/repo ", "owner/repo"},
        {"https://example.org/p.zip/", "https://example.org/p.zip"},
    };
    for (const auto &[given, expected] : cases)
        EXPECT_EQ(resolve_address(given), expected) << given;
}

// The archives here come from a loopback server, which only these limits let through.
FetchLimits loopback() {
    FetchLimits limits;
    limits.allow_loopback = true;
    return limits;
}

class PluginDownloadTest : public ::testing::Test {
  protected:
    test::TempDir dir_;
    test::FakeHttpServer server_;
};

TEST_F(PluginDownloadTest, DownloadsWithItsUserAgentAndNamesEachFailure) {
    const std::string bytes = zip(dir_, {{"plugin.json", kManifest}});
    // The handler holds `bytes` by reference, so every request has to end before the test body
    // does.
    server_.get("/p.zip", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(bytes, "application/zip");
    });
    server_.get("/moved", [&](const httplib::Request &, httplib::Response &res) {
        res.set_redirect(server_.url() + "/p.zip");
    });
    server_.get("/junk", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("hello", "text/plain");
    });
    const std::string url = server_.url();

    // Only "/p.zip" is registered, so this succeeds only if the blanks and the trailing slash are
    // taken off before the request.
    EXPECT_EQ(fetch_archive("  " + url + "/p.zip/ ", loopback()), bytes);
    EXPECT_EQ(server_.requests().back().headers.find("User-Agent")->second, "lumora");
    EXPECT_EQ(fetch_archive(url + "/moved", loopback()), bytes);

    EXPECT_EQ(failure([&] { fetch_archive(url + "/missing", loopback()); }),
              url + "/missing returned 404 Not Found");
    // Nothing is expected to listen on port 1, so the connection itself fails, although loopback
    // is allowed here.
    EXPECT_TRUE(failure([&] {
                    fetch_archive("http://127.0.0.1:1/p.zip", loopback());
                }).starts_with("could not reach http://127.0.0.1:1/p.zip: "));
    // The shorthand is no address: refused as it is read, before any name is looked up.
    EXPECT_EQ(failure([&] { fetch_archive("owner/repo", loopback()); }),
              "could not reach owner/repo: invalid URL: Bad scheme");
    // Fetching does not look at the content: the text arrives without an error, and it is the
    // preview that refuses it.
    EXPECT_TRUE(failure([&] {
                    preview_archive(fetch_archive(url + "/junk", loopback()));
                }).starts_with("not a valid zip: "));
}

// Addresses from outside pass the web guard: loopback, private, metadata and decimal-IP
// addresses are refused before any connection, also as a redirect's target; the loopback that
// tests are given lets nothing else through.
TEST_F(PluginDownloadTest, TheGuardRefusesAddressesThatAreNotPublic) {
    server_.get("/to-metadata", [](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("http://169.254.169.254/latest/meta-data/");
    });
    const std::string blocked = "blocked host: private/loopback address";
    // With the default limits every form of loopback is refused: the name, the IPv6 address, the
    // IPv4 address mapped into IPv6, and the decimal form, 127 * 2^24 + 1 = 2130706433. The rows
    // with loopback() show that the allowance covers neither the metadata address nor the private
    // range.
    const struct {
        std::string url;
        FetchLimits limits;
    } refused[] = {
        {server_.url() + "/p.zip", {}},
        {"http://localhost:1/p.zip", {}},
        {"http://[::1]:1/p.zip", {}},
        {"http://169.254.169.254/latest/meta-data/", loopback()},
        {"http://2130706433/p.zip", {}},
        {"http://10.1.2.3/p.zip", loopback()},
        {"http://[::ffff:127.0.0.1]/p.zip", {}},
    };
    for (const auto &c : refused) {
        const std::string error = failure([&] { fetch_archive(c.url, c.limits); });
        EXPECT_TRUE(error.starts_with("could not reach ")) << error;
        EXPECT_NE(error.find("blocked host"), std::string::npos) << error;
    }
    // The first row pointed at this very server, so an empty request list proves that the refusal
    // came before connecting.
    EXPECT_TRUE(server_.requests().empty());
    // The first hop is allowed and answered, hence the single request below. The error names the
    // redirect's target, not the address that was given.
    EXPECT_EQ(failure([&] { fetch_archive(server_.url() + "/to-metadata", loopback()); }),
              "could not reach http://169.254.169.254/latest/meta-data/: " + blocked);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(PluginDownloadTest, OversizeAndStalledBodiesFail) {
    // One byte over the limit of 64 MiB.
    const std::string big(64 * 1024 * 1024 + 1, 'x');
    server_.get("/big", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(big, "application/zip");
    });
    // A few bytes, then nothing for 30 s, far longer than the download may take (or until the
    // test is done with it).
    std::promise<void> done_with_stall;
    // The handler keeps its own copy of the shared future, so it can wait on the server's thread
    // without touching the promise in the test body.
    server_.get("/stall", [over = done_with_stall.get_future().share()](const httplib::Request &,
                                                                        httplib::Response &res) {
        res.set_chunked_content_provider("application/zip",
                                         [over](size_t offset, httplib::DataSink &sink) {
                                             // The provider is called again after each write: at
                                             // offset 0 it sends four bytes, and the next call
                                             // waits and then returns false, which breaks off the
                                             // response.
                                             if (offset == 0) {
                                                 sink.write("PK\x03\x04", 4);
                                                 return true;
                                             }
                                             over.wait_for(std::chrono::seconds(30));
                                             return false;
                                         });
    });
    EXPECT_EQ(failure([&] { fetch_archive(server_.url() + "/big", loopback()); }),
              "could not read the archive: larger than 64 MiB");

    // The limit covers the whole download, so bytes that have already arrived do not extend it.
    FetchLimits quick = loopback();
    quick.total = std::chrono::seconds(2); // time for the headers on a busy machine
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(failure([&] {
                    fetch_archive(server_.url() + "/stall", quick);
                }).starts_with("could not read the archive: "));
    // 15 s lies between the 2 s limit and the 30 s stall: a fetch that merely waited for the
    // server to give up would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // Releases the waiting handler, so that stopping the server does not have to sit out the rest
    // of the 30 s.
    done_with_stall.set_value();
}

// TMPDIR points at tmp_, so staging folders land there. The archives are built in dir_ instead,
// which lets tmp_is_empty() detect any staging left behind. tmp_ has to be declared before
// tmpdir_, which is initialised from its path.
class PluginPreviewTest : public ::testing::Test {
  protected:
    test::TempDir dir_;
    test::TempDir tmp_{"lumora-tmp"};
    test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};

    bool tmp_is_empty() const { return fs::is_empty(tmp_.path()); }
};

TEST_F(PluginPreviewTest, ListsSanitisedSkillsOfTheTopFolderSortedByName) {
    // A skill's name comes from its folder, not from its front matter: "My Skill" gives
    // "my-skill", and "other-name" is ignored. "no-skill" has no SKILL.md and "loose.md" is not in
    // a folder, so neither is listed, while the empty SKILL.md of "Alpha" counts and gives an
    // empty description.
    const auto preview = preview_archive(
        zip(dir_, {{"repo-main/plugin.json", kManifest},
                   {"repo-main/skills/Zeta/SKILL.md", "---\ndescription: last\n---\nbody"},
                   {"repo-main/skills/My Skill/SKILL.md",
                    "---\nname: other-name\ndescription: Finds words\n---\nbody"},
                   {"repo-main/skills/no-skill/notes.txt", "x"},
                   {"repo-main/skills/loose.md", "x"},
                   {"repo-main/skills/Alpha/SKILL.md", ""}}));
    EXPECT_EQ(preview.manifest.id, "web-tools");
    EXPECT_EQ(preview.manifest.name, "Web tools");
    const std::vector<PreviewSkill> expected = {
        {"alpha", ""}, {"my-skill", "Finds words"}, {"zeta", "last"}};
    EXPECT_EQ(preview.skills, expected);
    // ordered_json keeps the order in which keys are inserted, so the checks below cover the order
    // of the fields as well as their values.
    nlohmann::ordered_json j;
    to_json(j, preview);
    EXPECT_EQ(j.begin().key(), "manifest");
    EXPECT_EQ(j["skills"][1].dump(), R"({"name":"my-skill","description":"Finds words"})");
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(PluginPreviewTest, RefusesAnArchiveWithoutARootManifestAndLeavesNoStaging) {
    // "a/" and "c.txt" share no top folder, so nothing is dropped and the manifest stays two
    // levels down.
    const std::string deep =
        zip(dir_, {{"a/b/plugin.json", kManifest}, {"a/readme.txt", "x"}, {"c.txt", "x"}});
    EXPECT_EQ(failure([&] { preview_archive(deep); }),
              "This archive has no plugin.json at its root, so it is not a plugin.");
    EXPECT_TRUE(failure([&] {
                    preview_archive(zip(dir_, {{"plugin.json", "{\"id\": 1}"}}));
                }).starts_with("plugin.json is not valid: "));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(PluginPreviewTest, TwoPreviewsGiveTheArchivesChecksumAndStagingIsPrivate) {
    const std::string bytes = zip(dir_, {{"plugin.json", kManifest}});
    // The expected value comes from a separate tool reading the file that zip() just wrote. Its
    // output starts with the 64 hex digits, followed by the file name, which is cut off.
    const auto sum = test::run_process({"sha256sum", (dir_.path() / "archive.zip").string()});
    const std::string expected = sum.out.substr(0, 64);
    EXPECT_EQ(preview_archive(bytes).sha256, expected);
    EXPECT_EQ(preview_archive(bytes).sha256, expected);
    EXPECT_TRUE(tmp_is_empty());

    // Both folders are alive at the same time, so their paths must differ.
    const PrivateTempDir a = staging_dir(), b = staging_dir();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), tmp_.path());
    struct stat st {};
    // lstat() does not follow links: a link to a folder would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(a.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
} // namespace lumora::plugins::install
