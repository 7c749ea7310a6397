/*
 * Checks two ways of opening a file for reading: by a path that may be a link, and by a path below
 * a base, where links are refused. Both tests lay out real files, folders, FIFOs and links in a
 * temporary home, then walk a table pairing paths with expected errors. An empty error stands for
 * success, and the descriptor is then the test's to close. The first table is run on other
 * threads, so that an open that blocks becomes a reported failure and not a hung test.
 */
#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/regular_file.hpp"
#include "support/test_support.hpp"

namespace lumora::regular_file {
namespace {
namespace fs = std::filesystem;

TEST(RegularFile, OpensOnlyRegularFilesAndNeverWaits) {
    test::TempHome home;
    const auto dir = home.path();
    test::write_file(dir / "plain", "plain text");
    fs::create_symlink(dir / "plain", dir / "link");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");

    struct Case {
        fs::path path;
        std::error_code error;
    };
    // Error codes compare equal only when category and value both match, so these errors must come
    // in the generic category that make_error_code gives, not as the same number in the system
    // category.
    const std::vector<Case> cases = {
        {dir / "plain", {}},
        {dir / "link", {}},
        {dir / "missing", std::make_error_code(std::errc::no_such_file_or_directory)},
        {dir / "folder", std::make_error_code(std::errc::is_a_directory)},
        {dir / "fifo", not_regular_error()},
        {dir / "link-to-fifo", not_regular_error()},
        {"/dev/zero", not_regular_error()},
    };
    for (const auto &c : cases) {
        // A FIFO without a writer would block an ordinary open for ever.
        auto opened = std::async(std::launch::async, [&] {
            std::error_code ec;
            int fd = open_for_reading(c.path, ec);
            std::string head;
            if (fd >= 0) {
                char buf[5] = {};
                EXPECT_EQ(::read(fd, buf, sizeof buf), 5); // blocking mode again
                EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
                // Close-on-exec keeps the descriptor from leaking into programs this process
                // starts.
                EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
                head.assign(buf, 5);
                ::close(fd);
            }
            return std::make_pair(ec, head);
        });
        // The get() below would hang on a blocked open, so after five seconds the FIFO is opened
        // for reading and writing, which gives the stuck reader its writer.
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked on " << c.path;
            ::close(::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK)); // lets it go
        }
        auto [ec, head] = opened.get();
        EXPECT_EQ(ec, c.error) << c.path;
        EXPECT_EQ(head, c.error ? "" : "plain") << c.path;
    }
    EXPECT_EQ(not_regular_error().message(), "Not a regular file");
}

// Below its base, a file is opened through no link: not at the file, not at a folder on the way;
// the base itself may be one.
TEST(RegularFile, OpensBelowABaseThroughNoLink) {
    test::TempHome home;
    const auto dir = home.path();
    test::write_file(dir / "base" / "skill" / "SKILL.md", "plain text");
    test::write_file(dir / "secret", "secret");
    fs::create_symlink(dir / "secret", dir / "base" / "skill" / "linked.md");
    fs::create_directory_symlink(dir / "base" / "skill", dir / "base" / "folder");
    fs::create_directory_symlink(dir / "base", dir / "base-link");
    ASSERT_EQ(::mkfifo((dir / "base" / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path base, below;
        std::error_code error;
    };
    const auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    // The error tells where the link was: at the file itself it is too many link levels, at a
    // folder on the way it is not a directory. The last two paths would leave the base: one climbs
    // out with "..", and joining an absolute path to a base drops the base altogether.
    const std::vector<Case> cases = {
        {dir / "base", "skill/SKILL.md", {}},
        {dir / "base-link", "skill/SKILL.md", {}},
        {dir / "base", "skill/linked.md", loop},
        {dir / "base", "folder/SKILL.md", std::make_error_code(std::errc::not_a_directory)},
        {dir / "base", "fifo", not_regular_error()},
        {dir / "base", "skill", std::make_error_code(std::errc::is_a_directory)},
        {dir / "base", "../secret", invalid},
        {dir / "base", dir / "secret", invalid},
    };
    for (const auto &c : cases) {
        std::error_code ec;
        const int fd = open_below(c.base, c.below, ec);
        EXPECT_EQ(ec, c.error) << c.below;
        // Descriptor and error must agree: a valid descriptor with an error would leave a caller
        // unsure whether to close it.
        EXPECT_EQ(fd >= 0, !c.error) << c.below;
        if (fd >= 0)
            ::close(fd);
    }
}

} // namespace
} // namespace lumora::regular_file
