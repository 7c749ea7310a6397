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
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(it.content.size()));
        }
        archive_entry_set_perm(e, 0644);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << it.name;
        if (!it.link)
            archive_write_data(a, it.content.data(), it.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

inline std::string manifest_text(const std::string &schema = kSchema) {
    Manifest m;
    m.schema = schema;
    m.app_version = "0.1.0";
    m.created_at_unix = 1;
    m.entries = {"vuverodiv.db"};
    return print_manifest(m);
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

struct DataHome {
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
    std::int64_t count(const char *table) {
        return db->with_conn([&](db::Connection &c) {
            return c.query_int(std::string("SELECT count(*) FROM ") + table);
        });
    }
};

} // namespace lumora::backup
