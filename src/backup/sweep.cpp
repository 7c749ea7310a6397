#include "backup/sweep.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "backup/auto_backup.hpp"
#include "backup/internal.hpp"
#include "base/atomic_file.hpp"
#include "base/leftovers.hpp"
#include "base/logging.hpp"
#include "base/regular_file.hpp"

namespace lumora::backup {

namespace {

enum class Kind { Snapshot, Part, ChildOutput, Staging, PreRestore, PartNote };

struct Leftover {
    fs::path path;
    Kind kind;
    // A restore folder's place: the restore's number (none when it has none that reads), then
    // the time and counter in its name.
    std::optional<std::uint64_t> number;
    std::pair<std::uint64_t, std::uint64_t> named{};
    // What holds the item in use: itself, or the snapshot whose companion it is, or the partial
    // archive a note names.
    fs::path holder{};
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

// A small file's text, read without blocking on whatever lies there; none when unreadable.
std::optional<std::string> small_file(const fs::path &p) {
    std::error_code ec;
    Fd fd(regular_file::open_for_reading(p, ec));
    if (fd.fd < 0)
        return std::nullopt;
    std::string text(4096, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::read(fd.fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return text;
}

// The partial archive a note names: an absolute path whose name is one the archive writer gives
// its temporaries, never anything else, whatever the note says.
std::optional<fs::path> noted_part(const fs::path &note) {
    auto text = small_file(note);
    if (!text || text->empty() || text->find('\0') != std::string::npos)
        return std::nullopt;
    fs::path part(*text);
    const std::string name = part.filename().native();
    const auto at = name.rfind(kArchivePartInfix);
    if (!part.is_absolute() || !name.starts_with('.') || at == std::string::npos || at < 2 ||
        !leftovers::is_hex16_name(std::string_view(name).substr(at), kArchivePartInfix))
        return std::nullopt;
    return part;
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
        if (fs::is_regular_file(st) && is_snapshot_name(name)) {
            // A companion is in use while its snapshot is.
            const auto db = name.find(".db");
            out.push_back(
                {p, Kind::Snapshot, {}, {}, data_dir / std::string(name.substr(0, db + 3))});
        } else if (fs::is_regular_file(st) && leftovers::is_hex16_name(name, kPartNotePrefix)) {
            out.push_back({p, Kind::PartNote, {}, {}, noted_part(p).value_or(fs::path())});
        } else if (!fs::is_directory(st)) {
            return;
        } else if (auto o = folder_order(name, kStagingPrefix)) {
            out.push_back({p, Kind::Staging, {}, *o});
        } else if (auto o = folder_order(name, kPreRestorePrefix)) {
            out.push_back({p, Kind::PreRestore, restore_order(p), *o});
        }
    });
    scan(data_dir / kAutoBackupDirName,
         [&](const fs::path &p, std::string_view name, fs::file_status st) {
             if (fs::is_regular_file(st) && is_part_name(name))
                 out.push_back({p, Kind::Part, {}, {}, p});
         });
    // Mined clips and frames, card media: converter outputs land beside their targets.
    for (const char *folder : kMediaFolderNames)
        scan(data_dir / folder, [&](const fs::path &p, std::string_view name, fs::file_status st) {
            if (fs::is_regular_file(st) && is_child_output_name(name))
                out.push_back({p, Kind::ChildOutput, {}, {}});
        });
    return out;
}

// The partial archive a note names, removed once its writer is gone; true when the note has done
// its work (the partial gone, or never one to take) and goes too.
bool sweep_noted_part(const Leftover &note, fs::file_time_type now,
                      std::vector<fs::path> &removed) {
    std::error_code ec;
    const fs::path &part = note.holder;
    // A note is written just before its partial: one without a partial goes only once old.
    auto note_old = [&] {
        std::error_code e2;
        auto changed = fs::last_write_time(note.path, e2);
        return !e2 && now - changed > kFileLeftoverAge;
    };
    if (part.empty())
        return note_old();
    const auto status = fs::symlink_status(part, ec);
    if (!fs::exists(status))
        return (!ec || ec == std::errc::no_such_file_or_directory ||
                ec == std::errc::not_a_directory) &&
               note_old();
    // Something else took the name since: never the program's to remove.
    struct stat st {};
    if (!fs::is_regular_file(status) || ::lstat(part.c_str(), &st) != 0 || st.st_uid != ::geteuid())
        return true;
    auto changed = fs::last_write_time(part, ec);
    if (ec || now - changed <= kFileLeftoverAge || leftovers::held(part))
        return false;
    if (!fs::remove(part, ec) || ec)
        return false;
    removed.push_back(part);
    return true;
}

} // namespace

std::optional<std::uint64_t> restore_order(const fs::path &pre_restore_folder) {
    auto text = small_file(pre_restore_folder / kRestoreOrderName);
    if (!text)
        return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
        text->pop_back();
    return number(*text);
}

std::uint64_t next_restore_order(const fs::path &data_dir) {
    std::uint64_t most = 0;
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (fs::is_directory(it->symlink_status(sec)) && !sec &&
            folder_order(it->path().filename().native(), kPreRestorePrefix))
            most = std::max(most, restore_order(it->path()).value_or(0));
    }
    // At the top the next restore shares the number, and the time in its name decides.
    return most == std::numeric_limits<std::uint64_t>::max() ? most : most + 1;
}

std::vector<fs::path> sweep_leftovers(const fs::path &data_dir, fs::file_time_type now) {
    auto found = find_leftovers(data_dir);
    // The newest copy of replaced data stays, however old: it may be all the learner has of it.
    // The number of its restore tells, where the copies have one; one without cannot be ranked
    // by it, so the newest by the time in the names stays as well when it is such a copy.
    const Leftover *newest = nullptr;
    const Leftover *newest_named = nullptr;
    for (const auto &l : found) {
        if (l.kind != Kind::PreRestore)
            continue;
        if (l.number &&
            (!newest || std::tie(*l.number, l.named) > std::tie(*newest->number, newest->named)))
            newest = &l;
        if (!newest_named || l.named > newest_named->named)
            newest_named = &l;
    }
    if (newest_named && newest_named->number)
        newest_named = nullptr;
    std::vector<fs::path> removed;
    for (const auto &l : found) {
        if (&l == newest || &l == newest_named)
            continue;
        std::error_code ec;
        const bool folder = l.kind == Kind::Staging || l.kind == Kind::PreRestore;
        if (l.kind == Kind::PartNote) {
            if (!sweep_noted_part(l, now, removed))
                continue;
            fs::remove(l.path, ec);
            continue;
        }
        auto changed = fs::last_write_time(l.path, ec);
        if (ec || now - changed <= (folder ? kLeftoverAge : kFileLeftoverAge))
            continue;
        // However old, a file its writer still holds is in use (a backup suspended with the
        // machine); asked last, since only old files need the look.
        if (!l.holder.empty() && leftovers::held(l.holder))
            continue;
        if (folder)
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
    for (const auto &p : sweep_leftovers(data_dir, fs::file_time_type::clock::now())) {
        // An older copy of replaced data was no interrupted work: a later restore superseded it.
        if (p.filename().native().starts_with(kPreRestorePrefix))
            log->info("removed an older copy of the data a restore replaced (a later restore "
                      "keeps its own): {}",
                      path_text(p));
        else
            log->info("removed a leftover of an interrupted backup or restore: {}", path_text(p));
    }
}

} // namespace lumora::backup
