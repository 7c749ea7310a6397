#include "base/store_lock.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace lumora::store_lock {
namespace {
namespace fs = std::filesystem;

// Whether another open file description can take the lock on the file at `path` now.
bool free_now(const fs::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

TEST(StoreLock, ExcludesAndNamesTheFileItCannotMake) {
    test::TempDir tmp;
    const fs::path lock = beside(tmp.path() / "state.json");
    EXPECT_EQ(lock, tmp.path() / ".state.json.lock");
    {
        const Held held(lock);
        EXPECT_FALSE(free_now(lock));
    }
    EXPECT_TRUE(free_now(lock));

    const fs::path nowhere = tmp.path() / "missing" / ".state.json.lock";
    const std::string error = test::error_of([&] { const Held held(nowhere); });
    EXPECT_NE(error.find(nowhere.string()), std::string::npos) << error;
    EXPECT_EQ(error.rfind("lock: ", 0), 0u) << error;
}

// A holder that waited on a file someone then replaced at the name ends up holding the file the
// name names, so it excludes whoever locks that name next.
TEST(StoreLock, AFileReplacedWhileWaitingIsNotTheLock) {
    test::TempDir tmp;
    const fs::path lock = tmp.path() / ".state.json.lock";
    std::optional<Held> first(std::in_place, lock);
    std::thread waiter([&] {
        const Held second(lock);
        // Held here: whoever opens the name now must find it taken.
        EXPECT_FALSE(free_now(lock));
    });
    // Room for the waiter to reach its wait on the old file (a later start only skips the case).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    test::write_file(tmp.path() / "fresh", "");
    fs::rename(tmp.path() / "fresh", lock);
    first.reset();
    waiter.join();
    EXPECT_TRUE(free_now(lock));
}

} // namespace
} // namespace lumora::store_lock
