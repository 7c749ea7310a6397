#include "backup/restore.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backup/archive_reader.hpp"
#include "backup/internal.hpp"
#include "base/utf8.hpp"

namespace lumora::backup {

void to_json(nlohmann::ordered_json &j, const RestoreSummary &s) {
    j = nlohmann::ordered_json::object();
    j["entries_restored"] = s.entries_restored;
    j["previous_state_at"] = s.previous_state_at;
    j["requires_restart"] = s.requires_restart;
}
void to_json(nlohmann::json &j, const RestoreSummary &s) {
    nlohmann::ordered_json o;
    to_json(o, s);
    j = nlohmann::json(o);
}

namespace {

// A new folder "{prefix}{T}" in `parent`; a later suffix when one of that name exists, so two
// restores within one second never share (or overwrite) a folder.
fs::path create_fresh_dir(const fs::path &parent, const std::string &prefix, std::uint64_t t,
                          const char *failure) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        fail(std::string(failure) + ec.message());
    for (int n = 0; n < 1000; ++n) {
        fs::path p = parent / (n == 0 ? fmt::format("{}{}", prefix, t)
                                      : fmt::format("{}{}-{}", prefix, t, n));
        if (fs::create_directory(p, ec))
            return p;
        if (ec)
            fail(std::string(failure) + ec.message());
    }
    fail(std::string(failure) + errno_text(EEXIST));
}

const char *const kLiveNames[] = {"vuverodiv.db", "vuverodiv.db-wal", "vuverodiv.db-shm",
                                  "voice_profile.json", "recordings"};
const char *const kRestoredNames[] = {"vuverodiv.db", "voice_profile.json", "recordings"};

// Moves the live data into the snapshot folder and the staged items into place. A failing
// rename undoes every rename made so far, so the data folder is never left half-replaced.
void swap_into_place(const fs::path &data_dir, const fs::path &staging, const fs::path &snapshot) {
    std::vector<std::pair<fs::path, fs::path>> done;
    auto move = [&](const fs::path &from, const fs::path &to, const char *what) {
        if (::rename(from.c_str(), to.c_str()) != 0)
            fail(fmt::format("{} {} → {}: {}", what, path_text(from), path_text(to),
                             errno_text(errno)));
        done.emplace_back(from, to);
    };
    try {
        for (const char *name : kLiveNames) {
            std::error_code ec;
            if (fs::exists(data_dir / name, ec)) // a broken link counts as missing
                move(data_dir / name, snapshot / name, "Snapshot");
        }
        std::error_code ec;
        fs::directory_iterator it(staging, ec);
        if (ec)
            fail("read_dir staging: " + ec.message());
        std::vector<fs::path> items;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            items.push_back(it->path());
        }
        if (ec)
            fail("read staging entry: " + ec.message());
        for (const auto &item : items) {
            auto name = item.filename().native();
            if (std::find(std::begin(kRestoredNames), std::end(kRestoredNames), name) ==
                std::end(kRestoredNames))
                continue;
            move(item, data_dir / name, "Move");
        }
    } catch (...) {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            ::rename(it->second.c_str(), it->first.c_str());
        throw;
    }
}

} // namespace

RestoreSummary restore_archive(const fs::path &data_dir, const std::string &archive_path) {
    Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0)
        fail("Open archive: " + errno_text(errno));

    Scan scan = scan_archive(fd.fd);
    if (!scan.manifest)
        fail("manifest.json missing — not a valid backup");
    if (!utf8::is_valid(*scan.manifest))
        fail("Read manifest: stream did not contain valid UTF-8");
    Manifest m;
    try {
        m = parse_manifest(*scan.manifest);
    } catch (const std::exception &e) {
        fail(std::string("Parse manifest: ") + e.what());
    }
    if (m.schema != kSchema)
        fail(fmt::format("Backup schema mismatch: expected {}, got {}", kSchema, m.schema));
    if (scan.unsafe_name)
        fail("Suspicious entry path in archive: " + *scan.unsafe_name);

    const std::uint64_t t = unix_now_secs();
    fs::path staging = create_fresh_dir(data_dir, kStagingPrefix, t, "Create staging: ");
    auto drop_staging = [&] {
        std::error_code ec;
        fs::remove_all(staging, ec);
    };
    std::uint64_t count = 0;
    fs::path snapshot;
    try {
        count = extract_into_staging(fd.fd, staging);
        snapshot = create_fresh_dir(data_dir, kPreRestorePrefix, t, "Create snapshot dir: ");
        try {
            swap_into_place(data_dir, staging, snapshot);
        } catch (...) {
            std::error_code ec;
            fs::remove(snapshot, ec); // only when the rollback emptied it
            throw;
        }
    } catch (...) {
        drop_staging();
        throw;
    }
    drop_staging();
    return RestoreSummary{count, path_text(snapshot), true};
}

} // namespace lumora::backup
