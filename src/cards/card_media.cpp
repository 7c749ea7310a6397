/*
 * Stores pictures, clips and pronunciations as files named by their content, turns stored names
 * into paths, and removes files that no card names. The save functions end in
 * write_content_addressed, which hashes the bytes, takes the card-media lock, and then either
 * refreshes an equal file or writes a new one. Functions ending in "_in" work on a given folder,
 * and their plain twins supply media_dir(). At launch, sweep_at_startup holds the lock over both
 * the reading of the references and the deletion, so its caller must not hold it already.
 */
#include "cards/card_media.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace lumora::card_media {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kVideoExtensions = {"mp4", "m4v", "webm", "mov"};
constexpr std::uint64_t kMiB = 1'048'576;

// The sweep spares every file younger than this before its reading. The lock orders store,
// attach and sweep only within one process: a picture another process (a second launch, any
// lumora-cli call) has just stored waits, unattached, for its card's next write, and must not be
// taken by this process's start-up sweep. An hour is far longer than any edit takes; an orphan
// that young goes with a later launch. It also covers the kernel's coarse file clock, which may
// trail the clock the sweep reads.
constexpr auto kFreshFileAge = std::chrono::hours(1);

void ensure_folder(const fs::path &folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw std::system_error(ec, folder.string());
}

// Turns "clip.MP4" into "mp4", changing ASCII letters only. A missing extension, or one that is
// not valid UTF-8, gives an empty text, which matches no allowed type and is therefore refused by
// the caller.
std::string lower_extension(const std::string &source) {
    std::string ext = fs::path(source).extension().string();
    if (!ext.empty())
        ext.erase(0, 1); // the dot
    if (!utf8::is_valid(ext))
        return "";
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// At most `limit` + 1 bytes, so a file that grew after its size was read is still caught.
std::vector<std::uint8_t> read_capped(const std::string &source, std::uint64_t limit) {
    std::ifstream in(source, std::ios::binary);
    if (!in)
        throw std::system_error(errno, std::generic_category(), source);
    std::vector<std::uint8_t> bytes;
    std::vector<char> chunk(1 << 16);
    // The cap is tested between chunks, so the result can pass the limit by up to one chunk of
    // 65,536 bytes. The caller only needs to see that it is larger.
    while (in && bytes.size() <= limit) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
    }
    // Reaching the end of the file also puts the stream in a failed state, so only bad() tells a
    // real read error from a normal finish.
    if (in.bad())
        throw std::system_error(errno, std::generic_category(), source);
    return bytes;
}

// Both figures are rounded down to whole MiB: 63,000,000 bytes read as 60 MB, and the limit of
// 52,428,800 as exactly 50.
[[noreturn]] void too_large(std::uint64_t size) {
    throw Error(
        fmt::format("video is {} MB; the limit is {} MB", size / kMiB, kMaxVideoBytes / kMiB));
}

} // namespace

// The mutex is not recursive, so a thread holding the guard must not ask for it again, directly or
// through a save.
std::unique_lock<std::mutex> lock() {
    static std::mutex mu;
    return std::unique_lock<std::mutex>(mu);
}

fs::path media_dir() {
    fs::path data;
    try {
        data = paths::app_data_dir();
    } catch (const std::exception &e) {
        throw Error(std::string("app data dir: ") + e.what());
    }
    fs::path dir = data / kFolderName;
    ensure_folder(dir);
    return dir;
}

bool is_valid_name(std::string_view name) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it. A NUL inside a name would cut the path short when it is passed on as a C
    // string.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void require_valid_name(std::string_view name) {
    if (!is_valid_name(name))
        throw Error(kInvalidName);
}

std::string write_content_addressed(const fs::path &folder, std::span<const std::uint8_t> bytes,
                                    std::string_view extension) {
    ensure_folder(folder);
    std::string name = sha256::hex(bytes, 8) + "." + std::string(extension);
    const fs::path target = folder / name;
    // Taken after the hashing, so a large clip does not hold up others, but before the look at the
    // target, so no sweep can remove the file between the check and the refresh.
    auto guard = lock();
    std::error_code ec;
    if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == bytes.size() && !ec) {
        // A failed refresh is ignored, since the content is already in place.
        fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
        return name;
    }
    atomic_file::write_file(
        target, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
        {.prefix = ".tmp-", .mode = 0644});
    return name;
}

std::string save_audio_bytes(std::span<const std::uint8_t> bytes) {
    return write_content_addressed(media_dir(), bytes, "wav");
}

std::string save_image_bytes(std::span<const std::uint8_t> bytes) {
    return write_content_addressed(media_dir(), bytes, "jpg");
}

std::string save_video_from_path_in(const fs::path &folder, const std::string &source) {
    const std::string ext = lower_extension(source);
    if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) == kVideoExtensions.end())
        throw Error("unsupported video type; allowed: mp4, m4v, webm, mov");
    std::error_code ec;
    // Asked before reading, so an oversized clip is refused without being loaded into memory.
    const std::uint64_t size = fs::file_size(source, ec);
    if (ec)
        throw std::system_error(ec, source);
    if (size > kMaxVideoBytes)
        too_large(size);
    auto bytes = read_capped(source, kMaxVideoBytes);
    if (bytes.size() > kMaxVideoBytes)
        too_large(fs::file_size(source, ec));
    return write_content_addressed(folder, bytes, ext);
}

std::string save_video_from_path(const std::string &source) {
    return save_video_from_path_in(media_dir(), source);
}

std::string resolve_in(const fs::path &folder, std::string_view name) {
    require_valid_name(name);
    return utf8::lossy((folder / fs::path(std::string(name))).string());
}

std::string resolve(std::string_view name) {
    // Checked here as well as in resolve_in, because media_dir() creates the folder and a refused
    // name should fail before that.
    require_valid_name(name);
    return resolve_in(media_dir(), name);
}

void delete_file_in(const fs::path &folder, std::string_view name) {
    require_valid_name(name);
    // unlink, not remove: only files are card media, so an empty sub-folder is not taken.
    ::unlink((folder / fs::path(std::string(name))).c_str());
}

void delete_file(std::string_view name) {
    require_valid_name(name);
    delete_file_in(media_dir(), name);
}

std::size_t sweep_orphans_in(const fs::path &folder, const std::set<std::string> &referenced,
                             fs::file_time_type since) {
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return 0;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw std::system_error(ec, folder.string());
    // With `since` at 12:00 the cutoff is 11:00: a file last written at 10:59 may go, one written
    // at 11:00 or later stays.
    const auto cutoff = since - kFreshFileAge;
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // Made valid UTF-8 so that it can be compared with the referenced names, which are texts.
        const std::string name = utf8::lossy(it->path().filename().string());
        if (referenced.count(name))
            continue;
        std::error_code tc;
        const auto modified = fs::last_write_time(it->path(), tc);
        if (tc || modified >= cutoff)
            continue;
        // unlink refuses directories, so a sub-folder stays and is not counted.
        if (::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

std::optional<std::size_t>
sweep_orphans_or_skip(const std::optional<std::set<std::string>> &referenced,
                      fs::file_time_type since) {
    const fs::path folder = media_dir();
    // A failed read must arrive as none, not as an empty set: with an empty set every file older
    // than the cutoff would count as an orphan.
    if (!referenced)
        return std::nullopt;
    return sweep_orphans_in(folder, *referenced, since);
}

void sweep_at_startup(const std::function<std::vector<std::string>()> &read_referenced) {
    auto guard = lock();
    // Read before the references, so a file that another process stores during that reading is
    // newer than `since` and is spared.
    const auto since = fs::file_time_type::clock::now();
    std::set<std::string> referenced;
    try {
        for (auto &name : read_referenced())
            referenced.insert(std::move(name));
    } catch (const std::exception &) {
        std::fprintf(stderr, "[card_media] could not read referenced media files at startup; "
                             "skipping orphan sweep this launch (next launch retries)\n");
        return;
    }
    try {
        auto removed = sweep_orphans_or_skip(referenced, since);
        if (removed && *removed > 0)
            std::fprintf(stderr, "[card_media] orphan sweep removed %zu file(s)\n", *removed);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[card_media] orphan sweep failed: %s\n", e.what());
    }
}

} // namespace lumora::card_media
