#pragma once
// Archives, trees and a data folder with its database, shared by the backup tests.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "backup/manifest.hpp"
#include "base/paths.hpp"
#include "db/database.hpp"
#include "support/test_support.hpp"

namespace lumora::backup {

struct ZipItem {
    std::string name;
    std::string content;
    unsigned mode = 0;
    bool link = false;
    bool folder = false;
};

inline std::vector<ZipItem> read_zip(const fs::path &p) {
    archive *a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    EXPECT_EQ(archive_read_open_filename(a, p.c_str(), 8192), ARCHIVE_OK) << p;
    std::vector<ZipItem> out;
    archive_entry *e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        ZipItem it{archive_entry_pathname(e), "", static_cast<unsigned>(archive_entry_mode(e))};
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            it.content.append(buf, n);
        out.push_back(std::move(it));
    }
    archive_read_free(a);
    return out;
}

// An archive made by hand, for the cases the backup writer never produces.
inline void write_zip(const fs::path &p, const std::vector<ZipItem> &items) {
    archive *a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, p.c_str()), ARCHIVE_OK);
    for (const auto &it : items) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, it.name.c_str());
        if (it.link) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, it.content.c_str());
        } else if (it.folder) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_size(e, 0);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(it.content.size()));
        }
        archive_entry_set_perm(e, 0644);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << it.name;
        if (!it.link && !it.folder)
            archive_write_data(a, it.content.data(), it.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

inline std::string manifest_text(const std::string &schema = kSchema,
                                 std::vector<std::string> entries = {"vuverodiv.db"}) {
    Manifest m;
    m.schema = schema;
    m.app_version = "0.1.0";
    m.created_at_unix = 1;
    m.entries = std::move(entries);
    return print_manifest(m);
}

// The bytes of a new database at the schema's version, holding the setting "marker".
inline std::string database_bytes(const std::string &marker = "archived") {
    const test::TempDir dir_tmp{"lumora-db"};
    const std::filesystem::path &dir = dir_tmp.path();
    {
        auto db = db::Database::open((dir / kDatabaseName).string());
        db.setting_set("marker", marker);
    } // the last connection folds the log into the file
    auto bytes = test::read_file(dir / kDatabaseName);
    fs::remove_all(dir);
    return bytes;
}

// Rewrites the uncompressed size that the archive at `p` declares for `name`, in its directory,
// its local header and its data descriptor, as a forged archive would.
inline void set_declared_size(const fs::path &p, const std::string &name, std::uint32_t size) {
    std::string z = test::read_file(p);
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(z[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(z[at + 1])) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            z[at + i] = static_cast<char>(v >> (8 * i));
    };
    const auto end = z.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    bool found = false;
    for (std::size_t at = u32(end + 16), n = u16(end + 10); n > 0; --n) {
        ASSERT_EQ(z.compare(at, 4, std::string("PK\x01\x02", 4)), 0);
        const std::size_t name_len = u16(at + 28), extra = u16(at + 30), comment = u16(at + 32);
        if (z.compare(at + 46, name_len, name) == 0) {
            found = true;
            put32(at + 24, size);
            const std::size_t local = u32(at + 42), csize = u32(at + 20);
            put32(local + 22, size);
            std::size_t after = local + 30 + u16(local + 26) + u16(local + 28) + csize;
            if (z.compare(after, 4, std::string("PK\x07\x08", 4)) == 0)
                put32(after + 12, size);
        }
        at += 46 + name_len + extra + comment;
    }
    ASSERT_TRUE(found) << name;
    test::write_file(p, z);
}

// Runs `f` under a 5 s guard: should it block on the FIFO at `fifo`, the FIFO is opened from
// here, which lets it go, and the test fails. Answers the text of what `f` throws, or "".
inline std::string within_5s(const fs::path &fifo, const std::function<void()> &f) {
    auto run = std::async(std::launch::async, [&] { return test::error_of(f, ""); });
    if (run.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on " << fifo;
        ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    }
    return run.get();
}

// Every path below `dir` with its content ("<dir>" for folders), to compare whole trees.
inline std::map<std::string, std::string> tree(const fs::path &dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), dir).string();
        out[rel] = it->is_directory() ? "<dir>" : test::read_file(it->path());
    }
    return out;
}

// A restore closes the process's database writes until it ends; each test stands for a new
// process.
struct WritesReopen {
    ~WritesReopen() { db::reopen_writes(); }
};

struct DataHome {
    WritesReopen reopen;
    test::TempHome home;
    fs::path data = paths::app_data_dir();
    std::optional<db::Database> db;

    DataHome() {
        fs::create_directories(data);
        open();
    }
    void open() { db = db::Database::open((data / kDatabaseName).string()); }
    void add_rows(int from, int n) {
        db->with_conn([&](db::Connection &c) {
            c.execute_batch("CREATE TABLE IF NOT EXISTS t_parent(id INTEGER PRIMARY KEY, v TEXT);"
                            "CREATE TABLE IF NOT EXISTS t_child(id INTEGER PRIMARY KEY, "
                            "parent INTEGER NOT NULL REFERENCES t_parent(id), v TEXT);");
            db::Transaction tx(c);
            for (int i = from; i < from + n; ++i) {
                c.execute("INSERT INTO t_parent(id, v) VALUES (?, ?)", i, "p" + std::to_string(i));
                c.execute("INSERT INTO t_child(parent, v) VALUES (?, ?)", i, std::string(200, 'x'));
            }
            tx.commit();
        });
    }
    // About 40 MB of rows, so that writing an archive of them lasts long enough to be caught.
    void fill_about_40mb() {
        db->with_conn([](db::Connection &c) {
            c.execute_batch("CREATE TABLE filler(v TEXT);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 100000) INSERT INTO filler SELECT hex(randomblob(200)) "
                            "FROM n;"
                            "PRAGMA wal_checkpoint(TRUNCATE);");
        });
    }
    std::int64_t count(const char *table) {
        return db->with_conn([&](db::Connection &c) {
            return c.query_int(std::string("SELECT count(*) FROM ") + table);
        });
    }
};

} // namespace lumora::backup
