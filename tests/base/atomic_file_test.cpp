/*
 * Checks that a file is replaced through a temporary beside it: the old content stays readable
 * until the commit, and a success or a failure alike leaves no temporary behind. TempFile and
 * write_file produce the temporary themselves, while TempSibling looks after a name that other
 * code writes to. The fixture puts "old" into notes.txt in a new folder for each test, and most
 * checks compare the folder's listing as well as the content.
 */
#include <csignal>
#include <optional>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "support/test_support.hpp"

namespace lumora::atomic_file {
namespace {
namespace fs = std::filesystem;

// Hidden names count too, as directory_iterator skips only "." and "..", so a leftover dot file
// makes a comparison fail. A set is used because the iteration order is unspecified.
std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("lumora-atomic-file");
        target_ = dir_ / "notes.txt";
        test::write_file(target_, "old");
    }
    void TearDown() override {
        // The error code overloads keep teardown from throwing. Removing an entry needs write
        // permission on its parent, so restoring dir_ is enough even for the read-only "locked"
        // folder, which is empty.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    // The folder holds the target with its old content and nothing else.
    void expect_untouched() {
        EXPECT_EQ(test::read_file(target_), "old");
        EXPECT_EQ(names_in(dir_), std::set<std::string>{"notes.txt"});
    }
    fs::path dir_;
    fs::path target_;
};

TEST_F(AtomicFile, ReplaceKeepsTheOldContentUntilTheRename) {
    {
        // The scope ends after commit(), so the destructor runs as well and must leave the renamed
        // file alone.
        TempFile f(target_);
        f.write("new ");
        f.write(std::string(100'000, 'x'));
        EXPECT_EQ(test::read_file(target_), "old");
        EXPECT_EQ(f.path().parent_path(), dir_);
        // With position 0, rfind can match only at the start, which makes this a prefix test.
        EXPECT_EQ(f.path().filename().string().rfind(".notes.txt.tmp-", 0), 0u) << f.path();
        // Read before the commit: both writes, 4 + 100,000 bytes, must already be in the file and
        // not in a buffer of the writer.
        EXPECT_EQ(test::read_file(f.path()), "new " + std::string(100'000, 'x'));
        f.commit();
    }
    EXPECT_EQ(test::read_file(target_), "new " + std::string(100'000, 'x'));
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"notes.txt"});

    // Empty content is still a replacement: the target ends up with no bytes instead of keeping
    // its old ones.
    write_file(target_, "");
    EXPECT_EQ(test::read_file(target_), "");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"notes.txt"});

    // A file written by someone else at a temporary name: gone unless committed.
    auto produced = dir_ / ".copy-notes.txt";
    {
        TempSibling t(produced, target_);
        test::write_file(produced, "copied");
    }
    EXPECT_FALSE(fs::exists(produced));
    {
        TempSibling t(produced, target_);
        test::write_file(produced, "copied");
        // sync() comes first, while the file still has its temporary name; it answers true because
        // the producer did write the file.
        EXPECT_TRUE(t.sync());
        t.commit();
    }
    EXPECT_EQ(test::read_file(target_), "copied");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"notes.txt"});
}

TEST_F(AtomicFile, FailuresLeaveTheOldFileAndNoTemporary) {
    // A write past the file size limit fails with EFBIG (the signal is ignored).
    {
        // The result is kept here and checked once the size limit's scope has closed. If nothing
        // is thrown, step stays empty and equals no Step.
        std::optional<Step> step;
        std::error_code code;
        {
            const test::FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ok());
            try {
                // 10,000 bytes cross the limit of 4,096, so the start of the content may reach the
                // temporary before a write is refused; that partial file has to go too.
                write_file(target_, std::string(10'000, 'n'));
            } catch (const Failure &e) {
                step = e.step();
                code = e.code();
            }
        }
        EXPECT_EQ(step, Step::Write);
        EXPECT_EQ(code, std::errc::file_too_large);
        expect_untouched();
    }

    // The rename fails: a directory stands at the target's name.
    auto folder = dir_ / "folder";
    // The temporary is created in the folder's parent, which is writable, so only the last step
    // can fail.
    fs::create_directories(folder / "inside");
    try {
        write_file(folder, "x");
        ADD_FAILURE();
    } catch (const Failure &e) {
        EXPECT_EQ(e.step(), Step::Rename);
        // The text has the form of a std::filesystem error with two paths: the temporary first,
        // then the target.
        EXPECT_EQ(std::string(e.what()), "filesystem error: cannot rename: Is a directory [" +
                                             e.temp().string() + "] [" + folder.string() + "]");
    }
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    // Has to go before the check below, which accepts notes.txt as the only entry.
    fs::remove_all(folder);
    expect_untouched();

    // The producer never wrote the file.
    TempSibling missing(dir_ / ".never-written", target_);
    // A missing file is only reported as false here; commit() throws, having nothing to move.
    EXPECT_FALSE(missing.sync());
    EXPECT_THROW(missing.commit(), Failure);
    expect_untouched();
}

TEST_F(AtomicFile, UnwritableFolderGivesAClearError) {
    // One target whose folder takes no new file; reason is the system's text for the error
    // expected there.
    struct Case {
        const char *name;
        fs::path target;
        const char *reason;
    };
    // A regular file used as a folder in a path gives ENOTDIR, not ENOENT.
    test::write_file(dir_ / "plain", "");
    std::vector<Case> cases = {
        {"missing folder", dir_ / "absent" / "x.txt", "No such file or directory"},
        {"a file for a folder", dir_ / "plain" / "x.txt", "Not a directory"},
    };
    // The superuser writes into read-only folders anyway.
    if (::geteuid() != 0) {
        fs::create_directories(dir_ / "locked");
        // Without write permission nothing can be created inside, but the execute bit still lets
        // the last check look up x.txt; without it fs::exists would throw.
        fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"read-only folder", dir_ / "locked" / "x.txt", "Permission denied"});
    }
    for (const auto &c : cases) {
        try {
            write_file(c.target, "content");
            ADD_FAILURE() << c.name;
        } catch (const Failure &e) {
            // The temporary is the first thing to be created, so the failure carries its intended
            // name, in the target's own folder, as well as the target.
            EXPECT_EQ(e.step(), Step::Create) << c.name;
            EXPECT_EQ(e.path2(), c.target) << c.name;
            EXPECT_EQ(e.temp().parent_path(), c.target.parent_path()) << c.name;
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("filesystem error: cannot create: {} [{}] [{}]", c.reason,
                                  e.temp().string(), c.target.string()))
                << c.name;
        }
    }
    // The exact listing is not compared, as "plain" and perhaps "locked" stand beside the target.
    EXPECT_EQ(names_in(dir_).count("notes.txt"), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "locked" / "x.txt"));
}

TEST_F(AtomicFile, NamesAndPermissions) {
    // Fresh names keep the chosen suffix and never repeat.
    auto video = dir_ / "out.mp4";
    {
        // Both objects are alive at once and their files already exist, empty, so the names are
        // really taken. Neither is committed, so the end of the scope removes both.
        auto a = TempSibling::create(video, {.prefix = ".part-", .suffix = ".mp4"});
        auto b = TempSibling::create(video, {.prefix = ".part-", .suffix = ".mp4"});
        EXPECT_NE(a.path(), b.path());
        for (const auto *t : {&a, &b}) {
            std::string name = t->path().filename().string();
            EXPECT_EQ(name.rfind(".part-", 0), 0u) << name;
            EXPECT_EQ(t->path().extension(), ".mp4");
            // 6 characters of prefix, 16 generated ones and 4 of suffix make 26.
            EXPECT_EQ(name.size(), std::string(".part-").size() + 16 + 4) << name;
            EXPECT_EQ(fs::file_size(t->path()), 0u);
        }
    }
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"notes.txt"});

    // A fixed temporary name: a leftover of an earlier run is overwritten, then moved.
    auto fixed = dir_ / "notes.part";
    // Longer than the new content, so writing over it without truncation would leave a tail in the
    // result.
    test::write_file(fixed, "leftover from an interrupted run");
    write_file(target_, "short", {.temp = fixed});
    EXPECT_EQ(test::read_file(target_), "short");
    EXPECT_FALSE(fs::exists(fixed));
    // A FIFO left there is no reason to wait, a link to a device none to put the link in place.
    ASSERT_EQ(::mkfifo(fixed.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader comes, so a plain open would hang the test
    // here.
    write_file(target_, "after a FIFO", {.temp = fixed});
    // create_symlink throws if the name is taken, so the FIFO must be gone by now.
    fs::create_symlink("/dev/zero", fixed);
    write_file(target_, "after a link", {.temp = fixed});
    // symlink_status does not follow links; plain status would describe the device behind one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));
    EXPECT_EQ(test::read_file(target_), "after a link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(fixed)));

    // The mode is narrowed by the umask unless it is asked for exactly.
    mode_t saved = ::umask(077);
    // 0644 without the bits of 077 leaves 0600.
    write_file(dir_ / "masked", "m", {.mode = 0644});
    write_file(dir_ / "exact", "e", {.mode = 0644, .exact_mode = true});
    ::umask(saved);
    auto mode_of = [](const fs::path &p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // st_mode also holds the file type, which the mask drops.
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode_of(dir_ / "masked"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "exact"), 0644u);
}

} // namespace
} // namespace lumora::atomic_file
