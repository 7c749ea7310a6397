#include "backup/auto_backup.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "backup/archive_writer.hpp"
#include "backup/internal.hpp"
#include "base/app.hpp"
#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace lumora::backup {

namespace {

constexpr const char *kLogTarget = "lumora_lib::backup";

} // namespace

std::optional<std::int64_t> auto_backup_timestamp(std::string_view name) {
    std::string_view prefix = kAutoBackupPrefix, suffix = kAutoBackupSuffix;
    if (name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    if (name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    if (name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    bool plus = !mid.empty() && mid.front() == '+';
    if (plus)
        mid.remove_prefix(1);
    if (mid.empty() || mid.front() == '+' || (plus && mid.front() == '-'))
        return std::nullopt;
    std::size_t digits_from = mid.front() == '-' ? 1 : 0;
    if (mid.size() == digits_from)
        return std::nullopt;
    for (std::size_t i = digits_from; i < mid.size(); ++i)
        if (mid[i] < '0' || mid[i] > '9')
            return std::nullopt;
    std::int64_t v = 0;
    auto res = std::from_chars(mid.data(), mid.data() + mid.size(), v);
    if (res.ec != std::errc() || res.ptr != mid.data() + mid.size())
        return std::nullopt;
    return v;
}

std::string auto_backup_file_name(std::int64_t timestamp_ms) {
    return fmt::format("{}{}{}", kAutoBackupPrefix, timestamp_ms, kAutoBackupSuffix);
}

std::optional<std::int64_t> written_timestamp(std::string_view file_name) {
    auto ts = auto_backup_timestamp(file_name);
    if (ts && auto_backup_file_name(*ts) == file_name)
        return ts;
    return std::nullopt;
}

bool is_due(std::optional<std::int64_t> newest_ms, std::int64_t now_ms) {
    if (!newest_ms)
        return true;
    std::int64_t diff = 0;
    // An overflow means the true difference lies beyond the range: long overdue.
    if (__builtin_sub_overflow(now_ms, *newest_ms, &diff))
        return true;
    return diff > kAutoBackupDueAfterMs;
}

bool should_vacuum(std::int64_t page_count, std::int64_t freelist_count) {
    return page_count >= 1 && freelist_count >= kVacuumMinFreePages &&
           static_cast<double>(freelist_count) / static_cast<double>(page_count) >=
               kVacuumMinFreeShare;
}

namespace {
// Items of a folder in listing order; unreadable items are skipped, an unlistable folder is empty.
std::vector<fs::path> list_folder(const fs::path &dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        out.push_back(it->path());
    }
    return out;
}
} // namespace

std::optional<std::int64_t> latest_auto_backup_ms(const fs::path &auto_dir, std::int64_t now_ms) {
    std::optional<std::int64_t> best;
    for (const auto &p : list_folder(auto_dir)) {
        auto ts = auto_backup_timestamp(utf8::lossy(p.filename().native()));
        // A name dated later than now (a clock set ahead once, a copied file) would hold off
        // every backup until that date.
        if (ts && *ts <= now_ms && (!best || *ts > *best))
            best = ts;
    }
    return best;
}

std::optional<fs::path> newest_auto_backup(const fs::path &data_dir) {
    return newest_auto_backup(data_dir, static_cast<std::int64_t>(unix_now_secs()) * 1000);
}

std::optional<fs::path> newest_auto_backup(const fs::path &data_dir, std::int64_t now_ms) {
    // A name dated after now says nothing true of when it was written, so one dated before now
    // is preferred; but with the clock behind (reset firmware, a restored machine, no time sync
    // yet) every real backup looks ahead of it, and the newest of those is still the newest.
    std::optional<fs::path> best, best_ahead;
    std::int64_t best_ts = 0, best_ahead_ts = 0;
    for (const auto &p : list_folder(data_dir / kAutoBackupDirName)) {
        auto ts = auto_backup_timestamp(utf8::lossy(p.filename().native()));
        if (!ts)
            continue;
        auto &slot = *ts <= now_ms ? best : best_ahead;
        auto &slot_ts = *ts <= now_ms ? best_ts : best_ahead_ts;
        if (!slot || *ts >= slot_ts) {
            slot = p;
            slot_ts = *ts;
        }
    }
    return best ? best : best_ahead;
}

void prune_auto_backups(const fs::path &auto_dir, const std::optional<fs::path> &keep) {
    // By the date in the name, whatever the clock says: a clock behind must not make the real
    // backups look like strays. Only names this program writes take part: anything else there
    // (a file manager's "vuverodiv-auto-...(1).zip", a renamed copy) is the learner's, left
    // alone, and takes no slot of the five.
    struct Dated {
        std::int64_t ts;
        fs::path path;
    };
    std::vector<Dated> selected;
    for (const auto &p : list_folder(auto_dir)) {
        if (keep && p == *keep)
            continue; // the archive just written, the learner's latest state whatever its date
        if (auto ts = written_timestamp(p.filename().native()))
            selected.push_back({*ts, p});
    }
    std::stable_sort(selected.begin(), selected.end(),
                     [](const Dated &a, const Dated &b) { return a.ts < b.ts; });
    // Beside the archive just written, four others make the five; when five are dated after it
    // (the clock behind them), all five stay with it.
    std::size_t kept = kAutoBackupsKept;
    if (keep) {
        const auto keep_ts = written_timestamp(keep->filename().native());
        const auto newer = std::count_if(selected.begin(), selected.end(), [&](const Dated &d) {
            return !keep_ts || d.ts > *keep_ts;
        });
        if (static_cast<std::size_t>(newer) < kAutoBackupsKept)
            kept = kAutoBackupsKept - 1;
    }
    for (std::size_t i = 0; selected.size() - i > kept; ++i) {
        std::error_code ec;
        fs::remove(selected[i].path, ec);
    }
}

namespace {

// The quick check's first answer: none when it reads "ok", else the damage.
std::optional<std::string> verdict(const std::optional<std::optional<std::string>> &row) {
    if (!row)
        fail(std::string("integrity probe failed: ") + db::kQueryReturnedNoRows);
    std::string text = row->value_or("");
    if (text == "ok")
        return std::nullopt;
    return text;
}

// After a restore the archive is made of the restored file, so that is the one checked.
std::optional<std::string> integrity_of(const fs::path &data_dir, const db::Database &db) {
    std::optional<std::optional<std::string>> row;
    with_backup_source(
        data_dir, db,
        [&](db::Connection &c) { row = c.query_optional_text("PRAGMA quick_check(1)"); },
        "integrity probe failed: ");
    return verdict(row);
}

} // namespace

std::optional<std::string> database_integrity(const db::Database &db) {
    std::optional<std::optional<std::string>> row;
    try {
        row = db.with_conn(
            [](db::Connection &c) { return c.query_optional_text("PRAGMA quick_check(1)"); });
    } catch (const std::exception &e) {
        fail(std::string("integrity probe failed: ") + e.what());
    }
    return verdict(row);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> vacuum_if_bloated(const db::Database &db,
                                                                         const fs::path &db_file) {
    std::int64_t pages = 0, free_pages = 0;
    try {
        db.with_conn([&](db::Connection &c) {
            pages = c.query_int("PRAGMA page_count");
            free_pages = c.query_int("PRAGMA freelist_count");
        });
    } catch (const std::exception &e) {
        fail(std::string("reading page counts: ") + e.what());
    }
    if (!should_vacuum(pages, free_pages))
        return std::nullopt;
    auto size_of = [&] {
        std::error_code ec;
        auto s = fs::file_size(db_file, ec);
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(s);
    };
    std::uint64_t before = size_of();
    try {
        db.with_conn(
            [](db::Connection &c) { c.execute_batch("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"); });
    } catch (const std::exception &e) {
        fail(std::string("vacuum: ") + e.what());
    }
    return std::make_pair(before, size_of());
}

AutoBackupOutcome create_auto_backup_in(const fs::path &data_dir, const db::Database &db,
                                        const std::stop_token &cancel) {
    return create_auto_backup_at(data_dir, db, static_cast<std::int64_t>(unix_now_secs()) * 1000,
                                 cancel);
}

AutoBackupOutcome create_auto_backup_at(const fs::path &data_dir, const db::Database &db,
                                        std::int64_t now_ms, const std::stop_token &cancel) {
    check_cancel(cancel);
    if (auto damage = integrity_of(data_dir, db))
        return SkippedUnhealthy{*damage};
    check_cancel(cancel);

    auto log = logging::logger(kLogTarget);
    try {
        // Once a restore closed the writes a vacuum cannot commit, and the file it put in place
        // is fresh from a backup anyway.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> sizes;
        if (!db::writes_closed())
            sizes = vacuum_if_bloated(db, data_dir / kDatabaseName);
        if (sizes) {
            constexpr double mb = 1048576.0;
            auto [before, after] = *sizes;
            double gained = after > before ? 0.0 : static_cast<double>(before - after) / mb;
            log->info("vacuum reclaimed {:.1f} MB ({:.1f} -> {:.1f} MB)", gained,
                      static_cast<double>(before) / mb, static_cast<double>(after) / mb);
        }
    } catch (const std::exception &e) {
        log->warn("vacuum skipped: {}", e.what());
    }

    check_cancel(cancel);
    const auto ts = now_ms / 1000 * 1000;
    const fs::path auto_dir = data_dir / kAutoBackupDirName;
    std::error_code ec;
    fs::create_directories(auto_dir, ec);
    if (ec)
        fail("create auto_backups dir: " + ec.message());

    // Two runs within one second share the name; each renames a complete archive into place.
    fs::path archive = auto_dir / auto_backup_file_name(ts);
    create_backup(data_dir, db, archive, false, ZipOptions{kFastArchiveLevel, cancel});
    prune_auto_backups(auto_dir, archive);
    return Created{archive};
}

AutoBackupOutcome run_auto_backup_if_due_in(const fs::path &data_dir, const db::Database &db,
                                            std::int64_t now_ms, const std::stop_token &cancel) {
    if (!is_due(latest_auto_backup_ms(data_dir / kAutoBackupDirName, now_ms), now_ms))
        return NotDue{};
    return create_auto_backup_at(data_dir, db, now_ms, cancel);
}

AutoBackupOutcome run_auto_backup_if_due(App &app, const db::Database &db,
                                         const std::stop_token &cancel) {
    auto data_dir = app_data_dir(app);
    return run_auto_backup_if_due_in(data_dir, db,
                                     static_cast<std::int64_t>(unix_now_secs()) * 1000, cancel);
}

AutoBackupOutcome create_auto_backup_now(App &app, const db::Database &db) {
    return create_auto_backup_in(app_data_dir(app), db);
}

void launch_auto_backup(App &app, const db::Database &db) {
    auto log = logging::logger("lumora");
    // Closing the program soon after it started would otherwise wait for the whole archive, or,
    // when the process is ended first, leave it half-written and the day without a backup.
    std::stop_source stop;
    auto ticket =
        app.work().enter("the automatic backup", [stop]() mutable { stop.request_stop(); });
    try {
        auto outcome = run_auto_backup_if_due(app, db, stop.get_token());
        if (auto *c = std::get_if<Created>(&outcome)) {
            log->info("auto-backup written: {}", path_text(c->path));
        } else if (auto *s = std::get_if<SkippedUnhealthy>(&outcome)) {
            log->error("auto-backup skipped: database failed its integrity check: {}", s->damage);
        }
    } catch (const Cancelled &) {
        log->info("auto-backup cancelled: the program is closing; the next launch makes it");
    } catch (const std::exception &e) {
        log->warn("auto-backup failed: {}", e.what());
    }
}

} // namespace lumora::backup
