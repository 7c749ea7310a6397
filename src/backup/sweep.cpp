#include "backup/sweep.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "backup/auto_backup.hpp"
#include "base/atomic_file.hpp"
#include "base/logging.hpp"

namespace lumora::backup {

namespace {

enum class Kind { Snapshot, Part, ChildOutput, Staging, PreRestore };

struct Leftover {
    fs::path path;
    Kind kind;
    std::pair<std::uint64_t, std::uint64_t> order{}; // a restore folder's time and counter
};

bool take_prefix(std::string_view &s, std::string_view prefix) {
    if (!s.starts_with(prefix))
        return false;
    s.remove_prefix(prefix.size());
    return true;
}

bool is_hex16(std::string_view s) {
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty() || s.front() < '0' || s.front() > '9')
        return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// The time and counter of a restore's folder name "{prefix}{T}" or "{prefix}{T}-{N}".
std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_order(std::string_view name,
                                                                    std::string_view prefix) {
    if (!take_prefix(name, prefix))
        return std::nullopt;
    auto dash = name.find('-');
    auto t = number(name.substr(0, dash));
    if (!t)
        return std::nullopt;
    if (dash == std::string_view::npos)
        return std::make_pair(*t, std::uint64_t{0});
    auto n = number(name.substr(dash + 1));
    if (!n)
        return std::nullopt;
    return std::make_pair(*t, *n);
}

// ".vuverodiv-snapshot-{16 hex}.db", perhaps with the name of one of SQLite's companions.
bool is_snapshot_name(std::string_view name) {
    if (!take_prefix(name, kSnapshotPrefix) || name.size() < 16 || !is_hex16(name.substr(0, 16)))
        return false;
    name.remove_prefix(16);
    return name == ".db" || name == ".db-journal" || name == ".db-wal" || name == ".db-shm";
}

// ".{automatic backup's name}.part-{16 hex}", the archive writer's temporary.
bool is_part_name(std::string_view name) {
    auto at = name.rfind(kArchivePartInfix);
    if (at == std::string_view::npos || at == 0 || !take_prefix(name, "."))
        return false;
    --at;
    return auto_backup_timestamp(name.substr(0, at)).has_value() &&
           is_hex16(name.substr(at + std::string_view(kArchivePartInfix).size()));
}

// "{child output prefix}{16 hex}{extension}", a converter's output cut off before its rename.
bool is_child_output_name(std::string_view name) {
    return take_prefix(name, atomic_file::kChildOutputPrefix) && name.size() >= 16 &&
           is_hex16(name.substr(0, 16));
}

std::vector<Leftover> find_leftovers(const fs::path &data_dir) {
    std::vector<Leftover> out;
    auto scan = [&](const fs::path &dir, auto &&classify) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code sec;
            auto status = it->symlink_status(sec); // links are never ours
            if (!sec)
                classify(it->path(), it->path().filename().native(), status);
        }
    };
    scan(data_dir, [&](const fs::path &p, std::string_view name, fs::file_status st) {
        if (fs::is_regular_file(st) && is_snapshot_name(name))
            out.push_back({p, Kind::Snapshot});
        else if (!fs::is_directory(st))
            return;
        else if (auto o = folder_order(name, kStagingPrefix))
            out.push_back({p, Kind::Staging, *o});
        else if (auto o = folder_order(name, kPreRestorePrefix))
            out.push_back({p, Kind::PreRestore, *o});
    });
    scan(data_dir / kAutoBackupDirName,
         [&](const fs::path &p, std::string_view name, fs::file_status st) {
             if (fs::is_regular_file(st) && is_part_name(name))
                 out.push_back({p, Kind::Part});
         });
    // Mined clips and frames, card media: converter outputs land beside their targets.
    for (const char *folder : kMediaFolderNames)
        scan(data_dir / folder, [&](const fs::path &p, std::string_view name, fs::file_status st) {
            if (fs::is_regular_file(st) && is_child_output_name(name))
                out.push_back({p, Kind::ChildOutput});
        });
    return out;
}

} // namespace

std::vector<fs::path> sweep_leftovers(const fs::path &data_dir, fs::file_time_type now) {
    auto found = find_leftovers(data_dir);
    // The newest copy of replaced data stays, however old: it may be all the learner has of it.
    const Leftover *newest = nullptr;
    for (const auto &l : found)
        if (l.kind == Kind::PreRestore && (!newest || l.order > newest->order))
            newest = &l;
    std::vector<fs::path> removed;
    for (const auto &l : found) {
        if (&l == newest)
            continue;
        std::error_code ec;
        auto changed = fs::last_write_time(l.path, ec);
        const bool folder = l.kind == Kind::Staging || l.kind == Kind::PreRestore;
        if (ec || now - changed <= (folder ? kLeftoverAge : kFileLeftoverAge))
            continue;
        if (l.kind == Kind::Staging || l.kind == Kind::PreRestore)
            fs::remove_all(l.path, ec); // links inside are removed, never followed
        else
            fs::remove(l.path, ec);
        if (!ec)
            removed.push_back(l.path);
    }
    return removed;
}

void launch_sweep(const fs::path &data_dir) {
    auto log = logging::logger("lumora");
    for (const auto &p : sweep_leftovers(data_dir, fs::file_time_type::clock::now()))
        log->info("removed a leftover of an interrupted backup or restore: {}", path_text(p));
}

} // namespace lumora::backup
