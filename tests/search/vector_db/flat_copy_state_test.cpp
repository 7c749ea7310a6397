// The flat copy against the store's history and the file's fate: a store put back to an earlier
// state (restored from a copy, or its last commits lost) never answers from a copy or held rows
// of another state, and a copy cut short under a running process costs no crash.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "search/vector_db/store.hpp"
#include "support/test_support.hpp"

namespace lumora::vector_db {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWidth = 4;

TableSpec spec() {
    return {"rows",
            Schema{{{"id", ColumnType::Text},
                    {"video", ColumnType::Int64},
                    {"embedding", ColumnType::Vector, kWidth}}},
            {"video"},
            std::nullopt};
}

// Rows "{prefix}{i}" at squared distances `from`, `from` + 1, ... of the zero query.
Batch rows(const std::string &prefix, std::size_t n, float from) {
    std::vector<std::string> ids;
    std::vector<std::int64_t> videos;
    Vectors vectors{kWidth, {}};
    for (std::size_t i = 0; i < n; ++i) {
        ids.push_back(prefix + std::to_string(i));
        videos.push_back(static_cast<std::int64_t>(i % 7));
        const std::vector<float> v = {std::sqrt(from + static_cast<float>(i)), 0, 0, 0};
        vectors.append(v, i);
    }
    return Batch::make(spec().schema, {ids, videos, vectors});
}

// The nearest rows' ids, each with its distance in hundredths: the ids are read from the store
// by row id, so a stale copy shows in the distances where a new row took a lost one's row id.
std::vector<std::string> nearest_ids(Table table, std::size_t limit = 3) {
    std::vector<std::string> out;
    const std::vector<float> zero(kWidth, 0.0f);
    for (const auto &b : table.nearest(zero, {"id"}, {}, limit)) {
        const auto &ids = std::get<std::vector<std::string>>(*b.column("id"));
        const auto &d = std::get<std::vector<float>>(*b.column(kDistanceColumn));
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.push_back(ids[i] + "@" + std::to_string(std::lround(d[i] * 100)));
    }
    return out;
}

// Copies the database at `from` over the one at `to` through SQLite, as a restore of the file
// would while other connections stay open.
void copy_database(const fs::path &from, const fs::path &to) {
    db::Connection src(from.string()), dst(to.string());
    sqlite3_backup *b = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
}

class FlatCopyState : public ::testing::Test {
  protected:
    void SetUp() override { clear_cache(); }
    void TearDown() override { clear_cache(); }
    Table table() { return Store::connect(folder).ensure_table(spec()); }
    ino_t copy_inode() {
        struct stat st {};
        return ::stat(flat_copy_path(folder, "rows").c_str(), &st) == 0 ? st.st_ino : 0;
    }
    const test::TempDir root{"lumora-vflat"};
    const fs::path folder = root.path() / "store";
    const fs::path file = folder / kStoreFileName;
};

// The state put back has as many rows as the one lost, and the next write makes as many again: a
// generation that only counted would repeat the lost state's, and the copy or the held rows of
// that state would pass for the current one, the new exact match missing from the answer.
TEST_F(FlatCopyState, AStorePutBackToAnEarlierStateNeverAnswersFromAnotherState) {
    for (const bool held_across : {false, true}) {
        SCOPED_TRACE(held_across ? "a process holding the rows across" : "a new process");
        fs::remove_all(folder);
        clear_cache();
        table().append(rows("a", 3, 1));
        ASSERT_EQ(nearest_ids(table()), (std::vector<std::string>{"a0@100", "a1@200", "a2@300"}));
        const fs::path saved = root.path() / "saved.sqlite3";
        fs::remove(saved);
        copy_database(file, saved);

        // The state that is lost: its copy is left current beside the store.
        table().append(rows("lost", 1, 0.5f));
        ASSERT_EQ(nearest_ids(table()), (std::vector<std::string>{"lost0@50", "a0@100", "a1@200"}));

        copy_database(saved, file);
        if (!held_across)
            clear_cache();
        table().append(rows("new", 1, 0));
        if (!held_across)
            clear_cache();
        EXPECT_EQ(nearest_ids(table()), (std::vector<std::string>{"new0@0", "a0@100", "a1@200"}));
        clear_cache();
        EXPECT_EQ(nearest_ids(table()), (std::vector<std::string>{"new0@0", "a0@100", "a1@200"}));
    }
}

// Cut short in place while a process holds what it read from the copy: its searches go on with
// the right answer, and a process that finds the copy cut reads the store.
TEST_F(FlatCopyState, ACopyCutShortUnderARunningProcessGivesTheRightAnswer) {
    table().append(rows("r", 5000, 1));
    nearest_ids(table()); // reads the store and writes the copy
    clear_cache();
    const ino_t written = copy_inode();
    ASSERT_NE(written, 0u);
    const std::vector<std::string> want = {"r0@100", "r1@200", "r2@300"};
    ASSERT_EQ(nearest_ids(table()), want);
    ASSERT_EQ(copy_inode(), written) << "the copy did not answer";

    ASSERT_EQ(::truncate(flat_copy_path(folder, "rows").c_str(), 4096), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(nearest_ids(table(), 5000).size(), 5000u);
    EXPECT_EQ(nearest_ids(table()), want);
    clear_cache();
    EXPECT_EQ(nearest_ids(table()), want);
}

// A copy changed in place or whose appended pieces are damaged or cut never answers: the store
// does, and the copy is written again (another file in its place).
TEST_F(FlatCopyState, ADamagedCopyOrPieceNeverAnswers) {
    const fs::path copy = flat_copy_path(folder, "rows");
    auto flip = [&](std::size_t at) {
        const int fd = ::open(copy.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        char byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
        byte = static_cast<char>(byte ^ 0x40);
        ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
        ::close(fd);
    };
    struct Case {
        const char *what;
        bool piece; // spoiled after this process appended a piece
        std::function<void(std::size_t base, std::size_t size)> spoil;
    };
    const std::vector<Case> cases = {
        {"a vector's byte of the base, in place", false,
         [&](std::size_t base, std::size_t) { flip(base / 2); }},
        {"a byte of a piece", true, [&](std::size_t base, std::size_t) { flip(base + 70); }},
        {"a piece cut short", true,
         [&](std::size_t, std::size_t size) {
             ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(size - 8)), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        clear_cache();
        table().append(rows("r", 5000, 1));
        nearest_ids(table()); // reads the store and writes the copy
        const std::size_t base = fs::file_size(copy);
        std::vector<std::string> want = {"r0@100", "r1@200", "r2@300"};
        if (c.piece) {
            table().append(rows("p", 1, 0.5f));
            want = {"p0@50", "r0@100", "r1@200"};
            ASSERT_GT(fs::file_size(copy), base) << "no piece appended";
        }
        clear_cache();
        const ino_t written = copy_inode();
        c.spoil(base, fs::file_size(copy));
        EXPECT_EQ(nearest_ids(table()), want);
        EXPECT_NE(copy_inode(), written) << "the spoiled copy answered";
        clear_cache();
        EXPECT_EQ(nearest_ids(table()), want) << "from the copy written again";
    }
}

} // namespace
} // namespace lumora::vector_db
