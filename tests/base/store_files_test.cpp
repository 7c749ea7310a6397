/*
 * Checks how store files are read, saved and given their folders when something unexpected sits at
 * the name. Each test builds the odd cases on disk in a temporary folder, calls the store
 * functions and then looks at the disk, the log or the error text. The common rule is that a thing
 * in the way is moved to a sibling whose name contains ".aside-", not deleted, and that nothing is
 * written through a link. A missing file is an ordinary state and must stay apart from an unusable
 * one.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "base/store_files.hpp"
#include "support/test_support.hpp"

namespace lumora::store_files {
namespace {
namespace fs = std::filesystem;

TEST(StoreFiles, ReadsRegularFilesAndSetsAsideTheRest) {
    test::TempDir tmp;
    const auto dir = tmp.path();
    test::write_file(dir / "plain.json", "{}");
    fs::create_symlink(dir / "plain.json", dir / "link.json");
    fs::create_symlink(dir / "gone.json", dir / "dangling.json");
    test::write_file(dir / "big.json", std::string(11, 'x'));
    fs::create_directories(dir / "folder.json");
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.json");

    // No bytes and no problem means nothing is there; no bytes with a problem means something is
    // there that cannot be used.
    struct Case {
        fs::path path;
        std::optional<std::string> bytes;
        std::string problem;
    };
    // A path below a plain file and a link to nowhere both count as missing, so neither carries a
    // problem. The big file has 11 bytes against the limit of 10 passed below, one too many.
    const std::vector<Case> cases = {
        {dir / "plain.json", "{}", ""},
        {dir / "link.json", "{}", ""},
        {dir / "missing.json", std::nullopt, ""},
        {dir / "no-folder" / "state.json", std::nullopt, ""},
        {dir / "plain.json" / "below", std::nullopt, ""},
        {dir / "dangling.json", std::nullopt, ""},
        {dir / "fifo.json", std::nullopt, "Not a regular file"},
        {dir / "zero.json", std::nullopt, "Not a regular file"},
        {dir / "folder.json", std::nullopt, "Is a directory"},
        {dir / "big.json", std::nullopt,
         outside_files::too_large_text((dir / "big.json").string(), 11, 10)},
    };
    for (const auto &c : cases) {
        const Read r = read(c.path, 10);
        EXPECT_EQ(r.bytes, c.bytes) << c.path;
        EXPECT_EQ(r.problem, c.problem) << c.path;
    }

    const auto logs = dir / "logs";
    // The log goes to a file in the temporary folder, with no console, so the warnings can be read
    // back once logging is shut down.
    logging::init({.log_dir = logs, .console = nullptr});
    EXPECT_EQ(read_or_set_aside(dir / "fifo.json"), std::nullopt);
    EXPECT_EQ(read_or_set_aside(dir / "missing.json"), std::nullopt);
    EXPECT_EQ(read_or_set_aside(dir / "plain.json"), "{}");
    EXPECT_TRUE(usable_or_set_aside(dir / "plain.json"));
    EXPECT_TRUE(usable_or_set_aside(dir / "missing.json"));
    // The link is judged by what it leads to, here a device that would never come to an end.
    EXPECT_FALSE(usable_or_set_aside(dir / "zero.json"));
    logging::shutdown();
    const std::string log = test::read_file(logs / logging::kLogFileName);
    EXPECT_NE(log.find("[lumora_lib::store_files][WARN] " + (dir / "fifo.json").string() +
                       " set aside: Not a regular file\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find((dir / "zero.json").string() + " set aside: Not a regular file\n"),
              std::string::npos)
        << log;
    // Nothing there and a regular file say nothing.
    EXPECT_EQ(log.find("missing.json"), std::string::npos) << log;
    EXPECT_EQ(log.find("plain.json"), std::string::npos) << log;
}

// The names of what was set aside beside `name` in `dir`.
std::vector<fs::path> set_aside_beside(const fs::path &dir, const std::string &name) {
    std::vector<fs::path> out;
    // The dot before "aside-" keeps neighbours apart: looking for "state.json" does not count what
    // was set aside from "state.json.tmp".
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(name + ".aside-"))
            out.push_back(e.path());
    // Directory order is unspecified, so callers may rely on the count, or on the entry when there
    // is just one.
    return out;
}

// A folder at a store file's name (or at its fixed temporary) is set aside with what it holds, so
// the save goes through; a link is replaced, never written through.
TEST(StoreFiles, ASaveSetsAsideAFolderAtItsNameAndNeverWritesThroughALink) {
    test::TempDir tmp;
    const auto dir = tmp.path();
    // Both names the save needs, the final one and its temporary, are taken by folders, so both
    // have to be moved before the text can land.
    fs::create_directories(dir / "state.json" / "sub");
    test::write_file(dir / "state.json" / "sub" / "note", "kept");
    fs::create_directories(dir / "state.json.tmp");
    save(dir / "state.json", "{}", {.temp = dir / "state.json.tmp"});
    EXPECT_EQ(test::read_file(dir / "state.json"), "{}");
    const auto aside = set_aside_beside(dir, "state.json");
    // Must stop the test on failure, since the next line indexes the first entry.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0] / "sub" / "note"), "kept");
    EXPECT_EQ(set_aside_beside(dir, "state.json.tmp").size(), 1u);

    // Had the save followed the link, this text would be overwritten; instead the link gives way
    // to a regular file.
    test::write_file(dir / "theirs", "the learner's own");
    fs::create_symlink(dir / "theirs", dir / "linked.json");
    save(dir / "linked.json", "[]");
    EXPECT_FALSE(fs::is_symlink(dir / "linked.json"));
    EXPECT_EQ(test::read_file(dir / "theirs"), "the learner's own");

    // A failed step names the file it worked on.
    const fs::path none = dir / "missing-folder" / "x.json";
    // The save does not create a missing parent folder. The check looks for the folder's path,
    // which is part of the name of any file inside it, so it holds for the temporary as well as
    // the final file.
    try {
        save(none, "{}");
        FAIL() << "saved";
    } catch (const atomic_file::Failure &f) {
        EXPECT_NE(failure_text(f).find((dir / "missing-folder").string()), std::string::npos)
            << failure_text(f);
    }
}

TEST(StoreFiles, AnOwnFolderIsAFolderAndNeverALinksTarget) {
    test::TempDir tmp;
    const auto dir = tmp.path();
    const fs::path elsewhere = dir / "autostart";
    fs::create_directories(elsewhere);
    // Each kind gets a parent folder of its own, so what one round sets aside cannot be counted in
    // another. "nothing" matches no branch below and leaves the name free.
    for (const char *kind : {"link", "dangling", "fifo", "file", "folder", "nothing"}) {
        SCOPED_TRACE(kind);
        const fs::path at = dir / kind / "plugin_data";
        fs::create_directories(at.parent_path());
        const std::string k = kind;
        if (k == "link")
            fs::create_symlink(elsewhere, at);
        else if (k == "dangling")
            fs::create_symlink(dir / "gone", at);
        else if (k == "fifo")
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else if (k == "file")
            test::write_file(at, "not a folder");
        else if (k == "folder")
            test::write_file(at / "mine", "x");
        own_folder(at);
        // symlink_status does not follow links, so a link left in place would fail here even
        // though it leads to a folder.
        const auto st = fs::symlink_status(at);
        EXPECT_TRUE(fs::is_directory(st));
        // Four kinds are in the way and must leave one sibling; a folder already there is kept
        // with its contents, and a free name has nothing to move.
        const bool moved = k != "folder" && k != "nothing";
        EXPECT_EQ(set_aside_beside(at.parent_path(), "plugin_data").size(), moved ? 1u : 0u);
        if (k == "folder")
            EXPECT_TRUE(fs::exists(at / "mine"));
    }
    // The link's target gained no files, and the dangling link's target was not created.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(dir / "gone"));
    // A folder that cannot be had is named.
    test::write_file(dir / "blocker", "");
    // The parent is a plain file here. It is not moved out of the way as a file at the last name
    // would be; the call fails instead.
    EXPECT_NE(test::error_of([&] {
                  own_folder(dir / "blocker" / "plugin_data");
              }).find((dir / "blocker").string()),
              std::string::npos);
}

TEST(StoreFiles, ALinkToAMissingTargetIsToldApartFromOneThatLeadsSomewhere) {
    test::TempDir tmp;
    const auto dir = tmp.path();
    test::write_file(dir / "there", "");
    fs::create_symlink(dir / "there", dir / "good");
    fs::create_symlink("gone", dir / "relative");
    fs::create_symlink(dir / "disk" / "x.db", dir / "unmounted");
    // A plain file, a working link and a free name all give no target, so an empty answer does not
    // prove that something exists.
    EXPECT_EQ(missing_link_target(dir / "there"), std::nullopt);
    EXPECT_EQ(missing_link_target(dir / "good"), std::nullopt);
    EXPECT_EQ(missing_link_target(dir / "nothing"), std::nullopt);
    // A relative target is resolved against the folder that holds the link, not the working
    // directory: "gone" comes back as a path inside the temporary folder.
    EXPECT_EQ(missing_link_target(dir / "relative"), dir / "gone");
    EXPECT_EQ(missing_link_target(dir / "unmounted"), dir / "disk" / "x.db");
    EXPECT_EQ(missing_target_text(dir / "unmounted", dir / "disk" / "x.db"),
              (dir / "unmounted").string() + " is a link to " + (dir / "disk" / "x.db").string() +
                  ", which is not there");
}

} // namespace
} // namespace lumora::store_files
