// Unpacking plugin archives: the refusals made before anything is written, the layout (top folder,
// links, repeated targets), failures while writing, and bytes beyond an entry's declared size.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/plugins/archive.hpp"
#include "support/test_support.hpp"

namespace lumora::plugins::archive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every test gets its own temporary folder. dest_ lies two levels down in it, and neither "out"
// nor "dest" exists at the start, so a test can tell from either one how far an extraction got
// before it failed.
class PluginArchiveTest : public ::testing::Test {
  protected:
    // The archive tests/connectors/plugins/make_zip.py writes for `spec` (see there).
    std::string zip(const json &spec) {
        // A braced list with a single entry can collapse to that entry, an object, instead of an
        // array holding it. Specs with one file are therefore wrapped in json::array by the
        // callers, and this check catches one that is not.
        EXPECT_TRUE(spec.is_array()) << spec.dump();
        const fs::path out = dir_.path() / ("a" + std::to_string(++made_) + ".zip");
        auto r =
            test::run_process({"python3", LUMORA_SOURCE_DIR "/tests/connectors/plugins/make_zip.py",
                               out.string(), spec.dump()});
        // EXPECT, not ASSERT: ASSERT returns without a value, which does not compile in a function
        // that returns a string.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return test::read_file(out);
    }
    static json file(const std::string &name, const std::string &data = "x") {
        return {{"name", name}, {"data", data}};
    }
    // Every file under `root` by its relative path, with its content; folders end in "/".
    static std::map<std::string, std::string> tree(const fs::path &root) {
        std::map<std::string, std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(root)) {
            const std::string rel = fs::relative(e.path(), root).string();
            // Links are tested first because is_directory() follows them: a link to a folder would
            // otherwise be listed as a folder.
            if (e.is_symlink())
                out[rel] = "<link>";
            else if (e.is_directory())
                out[rel + "/"] = "";
            else
                out[rel] = test::read_file(e.path());
        }
        return out;
    }
    test::TempDir dir_;
    fs::path dest_ = dir_.path() / "out" / "dest";
    int made_ = 0;
};

TEST_F(PluginArchiveTest, RefusalsBeforeAnythingIsWritten) {
    // 2001 entries are one more than the limit; BoundariesAreAccepted unpacks exactly 2000.
    json many = json::array();
    for (int i = 0; i < 2001; ++i)
        many.push_back(file("p/f" + std::to_string(i)));
    struct Case {
        std::string bytes;
        std::string message; // the whole message, or its start when it ends with "…"
    };
    // The size limit holds for the sum of the entries: 33554432 + 1 bytes are one too many, though
    // neither file alone exceeds it. Folder entries do not count as files, so an archive made only
    // of them is refused like an empty one.
    const std::vector<Case> cases = {
        {zip(many), "archive has 2001 entries, more than the 2000 allowed"},
        {zip({{{"name", "big"}, {"size", 33554432}}, file("one", "1")}),
         "archive unpacks to more than 33554432 bytes, which is too large"},
        {zip({file("ok.txt"), file("../evil.txt")}),
         "archive contains an unsafe path and was not installed: ../evil.txt"},
        {zip(json::array({file("/abs.txt")})),
         "archive contains an unsafe path and was not installed: /abs.txt"},
        {zip(json::array({file("a/../../b")})),
         "archive contains an unsafe path and was not installed: a/../../b"},
        {zip(json::array({file("C:/x.txt")})),
         "archive contains an unsafe path and was not installed: C:/x.txt"},
        // The reader gives Windows separators as "/".
        {zip(json::array({file("a\\..\\..\\x")})),
         "archive contains an unsafe path and was not installed: a/../../x"},
        {zip({{{"name", "only/"}}, {{"name", "only/sub/"}}}), "archive contains no files"},
        {zip(json::array()), "archive contains no files"},
        {"PK\x03\x04 certainly not an archive", "not a valid zip: …"},
        {"plain text", "not a valid zip: …"},
    };
    for (const auto &c : cases) {
        const std::string got = test::error_of([&] { extract_inner(c.bytes, dest_); });
        // The ellipsis takes three bytes in UTF-8, hence the 3 taken off below: "not a valid zip:
        // …" has 20 bytes, of which the first 17 are compared.
        if (c.message.ends_with("…")) {
            EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3))) << got;
        } else {
            EXPECT_EQ(got, c.message);
        }
        // Looks at the parent "out", not just dest_: a refusal that came after the folders were
        // made would leave it behind.
        EXPECT_FALSE(fs::exists(dest_.parent_path())) << c.message;
    }
}

TEST_F(PluginArchiveTest, PasswordProtectedEntryIsRefused) {
    const fs::path src = dir_.path() / "src";
    fs::create_directories(src / "p");
    test::write_file(src / "p" / "plugin.json", "{}");
    // The shell changes into src first so that the entry is stored as "p/plugin.json", not under
    // the full path of the temporary folder.
    auto r = test::run_process(
        {"sh", "-c",
         "cd '" + src.string() + "' && zip -q -P secret ../locked.zip " + "p/plugin.json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string got =
        test::error_of([&] { extract_to(test::read_file(dir_.path() / "locked.zip"), dest_); });
    // The encrypted entry is listed like any other and fails when its content is read, so here the
    // test asks only that dest_ is gone, not its parent.
    EXPECT_TRUE(got.starts_with("read entry: ")) << got;
    EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(PluginArchiveTest, BoundariesAreAccepted) {
    json many = json::array();
    for (int i = 0; i < 1999; ++i)
        many.push_back(file("p/f" + std::to_string(i)));
    // The folder entry is the 2000th, so folders are part of the count that the limit applies to.
    // It is not created on disk, which is why the tree below has 1999 items.
    many.push_back({{"name", "p/empty/"}});
    extract_to(zip(many), dest_);
    EXPECT_EQ(tree(dest_).size(), 1999u);
    EXPECT_EQ(test::read_file(dest_ / "f1998"), "x");

    fs::remove_all(dest_);
    // 33554431 + 1 bytes reach the limit exactly. The two files share no top folder, so both keep
    // their names.
    extract_to(zip({{{"name", "big"}, {"size", 33554431}}, file("one", "1")}), dest_);
    EXPECT_EQ(fs::file_size(dest_ / "big"), 33554431u);
}

TEST_F(PluginArchiveTest, Layout) {
    struct Case {
        json spec;
        std::map<std::string, std::string> want;
    };
    const json link = {{"name", "p/link"}, {"data", "/etc/passwd"}, {"link", true}};
    // A top folder is dropped only when every entry lies in it: "README" beside "repo/" keeps
    // "repo/" in place. Paths are normalised first, so "repo/a/../b.txt" becomes "repo/b.txt" and
    // then "b.txt". A link entry is written as a plain file holding its target's path, a folder
    // without files is left out, and of two entries with one path the later wins.
    const std::vector<Case> cases = {
        {{file("repo/plugin.json", "{}"), file("repo/a/../b.txt", "b")},
         {{"plugin.json", "{}"}, {"b.txt", "b"}}},
        {{{{"name", "repo-main/"}},
          file("repo-main/plugin.json", "{}"),
          file("repo-main/skills/x/SKILL.md", "s")},
         {{"plugin.json", "{}"}, {"skills/", ""}, {"skills/x/", ""}, {"skills/x/SKILL.md", "s"}}},
        {{file("repo/plugin.json", "{}"), file("README", "r")},
         {{"repo/", ""}, {"repo/plugin.json", "{}"}, {"README", "r"}}},
        {json::array({file("plugin.json", "{}")}), {{"plugin.json", "{}"}}},
        {{file("p/plugin.json", "{}"), {{"name", "p/empty/"}}}, {{"plugin.json", "{}"}}},
        {{file("p/plugin.json", "{}"), link}, {{"plugin.json", "{}"}, {"link", "/etc/passwd"}}},
        {{file("p/same.txt", "first"), file("p/./same.txt", "second")}, {{"same.txt", "second"}}},
        // Windows separators make folders.
        {json::array({file("p\\skills\\y\\SKILL.md", "w")}),
         {{"skills/", ""}, {"skills/y/", ""}, {"skills/y/SKILL.md", "w"}}},
    };
    for (const auto &c : cases) {
        // tree() lists whatever is in dest_, so files left by the case before would spoil the
        // comparison.
        fs::remove_all(dest_);
        extract_to(zip(c.spec), dest_);
        EXPECT_EQ(tree(dest_), c.want) << c.spec.dump();
    }
    // Stored permission bits are not applied: the files are not executable.
    EXPECT_EQ(fs::status(dest_ / "skills/y/SKILL.md").permissions() & fs::perms::owner_exec,
              fs::perms::none);
}

TEST_F(PluginArchiveTest, MethodsDebianReads) {
    for (const char *method : {"stored", "deflate", "bzip2", "lzma"}) {
        fs::remove_all(dest_);
        extract_to(zip({{{"name", "p/a.txt"}, {"data", std::string(5000, 'q')}, {"method", method}},
                        file("p/b.txt")}),
                   dest_);
        EXPECT_EQ(test::read_file(dest_ / "a.txt"), std::string(5000, 'q')) << method;
    }
    // These archives hold one file, and its folder "p" is dropped all the same.
    for (const char *method : {"xz", "zstd"}) {
        fs::remove_all(dest_);
        extract_to(
            zip(json::array(
                {{{"name", "p/a.txt"}, {"data", std::string(5000, 'q')}, {"method", method}}})),
            dest_);
        EXPECT_EQ(test::read_file(dest_ / "a.txt"), std::string(5000, 'q')) << method;
    }
}

TEST_F(PluginArchiveTest, FailuresAfterTheStartLeaveNoDestination) {
    // Every file under "a/../": dropping the top folder "a" would lead out.
    EXPECT_EQ(test::error_of([&] {
                  // Each path is harmless as it stands, since "a/../x" is just "x"; only without
                  // its first part does it become "../x". The message names no entry because the
                  // layout as a whole is at fault.
                  extract_to(zip({file("a/../x"), file("a/../y")}), dest_);
              }),
              "archive contains an unsafe path");
    EXPECT_FALSE(fs::exists(dest_));

    // The second of three files cannot be written: a folder holds its name.
    fs::create_directories(dest_ / "two.txt" / "x");
    const std::string got = test::error_of([&] {
        extract_to(zip({file("one.txt"), file("two.txt"), file("three.txt")}), dest_);
    });
    EXPECT_EQ(got, "write " + (dest_ / "two.txt").string() + ": Is a directory");
    // The cleanup takes the whole destination: the "one.txt" written before the failure and also
    // the folder "two.txt/x" that was there beforehand.
    EXPECT_FALSE(fs::exists(dest_));

    // A file where a later entry needs a folder.
    EXPECT_TRUE(test::error_of([&] {
                    // "p/x" becomes the file "x", so the folder "x" that "p/x/y" needs cannot be
                    // made.
                    extract_to(zip({file("p/x"), file("p/x/y")}), dest_);
                }).starts_with("mkdir: "));
    EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(PluginArchiveTest, ContentIsHeldToItsDeclaredSizeAndChecksum) {
    // Headers that understate the size: 2 MiB unpacked from an entry that declares 10 bytes.
    for (const char *method : {"stored", "deflate"}) {
        // "p/ok" comes first so that a good file is already unpacked when the bad entry fails; the
        // missing dest_ below shows that it is removed too.
        const std::string got = test::error_of([&] {
            extract_to(zip({file("p/ok"),
                            {{"name", "p/bomb"},
                             {"size", 2 * 1024 * 1024},
                             {"method", method},
                             {"declare", 10}}}),
                       dest_);
        });
        EXPECT_EQ(got, "read: p/bomb unpacks to more than the 10 bytes it declares") << method;
        EXPECT_FALSE(fs::exists(dest_));
    }
    // Here the size is right and only the checksum is wrong, so the failure can show only once the
    // content has been read.
    const std::string got = test::error_of([&] {
        extract_to(
            zip({file("p/ok"), {{"name", "p/damaged"}, {"data", "content"}, {"bad_crc", true}}}),
            dest_);
    });
    EXPECT_TRUE(got.starts_with("read: ")) << got;
    EXPECT_FALSE(fs::exists(dest_));
}

} // namespace
} // namespace lumora::plugins::archive
