/*
 * Stores, finds and removes speaker pictures as files whose names begin with the speaker id, and
 * moves inline pictures from the database into such files. Saving and deleting check the id, take
 * one process-wide lock and use the same name rule to tell whose file is whose. A save puts the
 * new file in place before it clears the speaker's other files. It answers the name without
 * touching the database, while the migration stores the names itself.
 */
#include "subtitles/speaker_images.hpp"

#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "shell/uri_schemes.hpp"
#include "subtitles/speakers.hpp"

namespace lumora::speaker_images {
namespace fs = std::filesystem;

namespace {

// Eight bytes make 16 hex digits. file_name_for writes that many and belongs_to expects exactly
// that many, so after a change here files saved earlier would no longer be recognised.
constexpr std::size_t kHashBytes = 8;

// Picture files are replaced by listing and removing the speaker's files; two saves at once could
// each remove the other's new file, so file work on pictures takes turns (it is small and rare).
std::mutex &files_mutex() {
    // A local static is initialised once even when threads race to the first call. The mutex is
    // not recursive, so code holding it must not call the save or delete functions.
    static std::mutex mu;
    return mu;
}

// Capital digits fail. An empty text passes, so the caller checks the length first.
bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Writes the bytes to a hidden temporary file of the folder (its name starts with ".", so it never
// counts as any speaker's file), flushes it, renames it to `name` and then runs `after_rename`;
// on failure the temporary file is removed and nothing else has changed.
void write_replacing(const fs::path &folder, const std::string &name,
                     std::span<const std::uint8_t> bytes,
                     const std::function<void()> &after_rename = {}) {
    try {
        atomic_file::write_file(
            folder / name,
            std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
            {.prefix = ".tmp-", .mode = 0644});
    } catch (const atomic_file::Failure &e) {
        // A failed rename is passed on as it is; a failure of an earlier step is reported with the
        // path of the temporary file.
        if (e.step() == atomic_file::Step::Rename)
            throw;
        throw std::system_error(e.code(), e.temp().string());
    }
    if (after_rename)
        after_rename();
}

// Removes the entries of the folder that belong to the speaker, apart from `except`; the empty
// default spares none, as no entry has an empty name. Callers hold files_mutex.
void remove_owned(const fs::path &folder, std::string_view speaker_id,
                  std::string_view except = {}) {
    std::error_code ec;
    // Looks at the entry itself without following a link, so a missing folder ends here quietly,
    // while a dangling link goes on and fails at the listing.
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw std::system_error(ec, folder.string());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that breaks off midway ends the removal without a throw.
        if (ec)
            break;
        std::string name = utf8::lossy(it->path().filename().string());
        if (name == except || !belongs_to(name, speaker_id))
            continue;
        std::error_code rm;
        fs::remove(it->path(), rm); // a file that cannot be removed stays
    }
}

std::string extension_for_subtype(std::string_view subtype) {
    // The subtype comes from stored text and ends up in a file name, so only these known values
    // are passed through.
    if (subtype == "png" || subtype == "gif" || subtype == "webp")
        return std::string(subtype);
    return "jpg"; // "jpg", "jpeg" and anything else
}

} // namespace

bool is_valid_speaker_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxSpeakerIdLength)
        return false;
    for (char c : id) {
        // Plain ASCII ranges do not depend on the locale as isalnum does. A dot must stay
        // excluded, because belongs_to cuts a file name at its first dot to get back to the id.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

void require_valid_speaker_id(std::string_view id) {
    if (!is_valid_speaker_id(id))
        throw Error("invalid speaker id: " + utf8::lossy(id));
}

std::string file_name_for(std::string_view speaker_id, std::span<const std::uint8_t> bytes) {
    // Saving the same bytes again gives the same name and replaces that file; other bytes in
    // practice give a new name.
    return std::string(speaker_id) + '_' + sha256::hex(bytes, kHashBytes) + ".jpg";
}

bool belongs_to(std::string_view file_name, std::string_view speaker_id) {
    if (speaker_id.empty())
        return false;
    // Without a dot the whole name is the stem, since substr accepts npos as a length.
    std::string_view stem = file_name.substr(0, file_name.find('.'));
    if (stem == speaker_id)
        return true;
    // Exactly one hash after the id, so that "s_1" never claims the files of "s_1_x".
    if (stem.size() != speaker_id.size() + 1 + 2 * kHashBytes ||
        stem.substr(0, speaker_id.size()) != speaker_id || stem[speaker_id.size()] != '_')
        return false;
    // For the id "s_1" the stem "s_1_0123456789abcdef" has 3 + 1 + 16 = 20 characters, and the
    // last 16 are checked here.
    return is_lower_hex(stem.substr(speaker_id.size() + 1));
}

fs::path images_dir() {
    fs::path data;
    try {
        data = paths::app_data_dir();
    } catch (const std::exception &e) {
        throw Error(std::string("app data dir: ") + e.what());
    }
    fs::path dir = data / uri_schemes::kSpeakerImageFolder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::system_error(ec, dir.string());
    return dir;
}

std::string save_bytes_in(const fs::path &folder, std::string_view speaker_id,
                          std::span<const std::uint8_t> bytes) {
    require_valid_speaker_id(speaker_id);
    if (bytes.size() > kMaxImageBytes)
        throw Error(fmt::format("speaker image too large: {} bytes (at most {})", bytes.size(),
                                kMaxImageBytes));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw std::system_error(ec, folder.string());
    std::string name = file_name_for(speaker_id, bytes);
    std::lock_guard lock(files_mutex());
    // The new name is passed as the exception, because that file belongs to the speaker too and
    // would otherwise go with the old ones.
    write_replacing(folder, name, bytes, [&] {
        try {
            remove_owned(folder, speaker_id, name);
        } catch (const std::exception &) {
            // Old files that cannot be listed stay; the new picture is already in place.
        }
    });
    return name;
}

std::string save_bytes(std::string_view speaker_id, std::span<const std::uint8_t> bytes) {
    // Checked before images_dir(), which would create the folder even for an id that is then
    // refused.
    require_valid_speaker_id(speaker_id);
    return save_bytes_in(images_dir(), speaker_id, bytes);
}

void delete_for_speaker_in(const fs::path &folder, std::string_view speaker_id) {
    require_valid_speaker_id(speaker_id);
    std::lock_guard lock(files_mutex());
    remove_owned(folder, speaker_id);
}

void delete_for_speaker(std::string_view speaker_id) {
    require_valid_speaker_id(speaker_id);
    delete_for_speaker_in(images_dir(), speaker_id);
}

std::string resolve(std::string_view file_name) {
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find('/') != std::string_view::npos ||
        file_name.find('\0') != std::string_view::npos)
        throw Error("invalid image file name");
    // images_dir() also creates the folder, so its errors can surface here.
    return utf8::lossy((images_dir() / fs::path(std::string(file_name))).string());
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    return base64::try_decode(text);
}

void migrate_base64_to_files(const db::Database &db) {
    migrate_base64_to_files_in(images_dir(), db);
}

// Each file is written before its row names it, so a speaker whose conversion stops halfway still
// has the data URL and is tried again on the next run.
void migrate_base64_to_files_in(const fs::path &folder, const db::Database &db) {
    constexpr std::string_view kPrefix = "data:image/";
    constexpr std::string_view kBase64 = "base64,";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw std::system_error(ec, folder.string());
    // The list is a finished copy and its database lock is already released, so the update in the
    // loop can take that lock itself.
    for (const auto &[id, value] : db::list_speakers_with_data_url_image(db)) {
        // Anything that does not fit is skipped and keeps its inline value.
        if (!is_valid_speaker_id(id) || value.size() <= 10 || !value.starts_with(kPrefix))
            continue;
        // "data:image/png;base64,AAAA" leaves "png;base64,AAAA": the text before the semicolon
        // picks the extension, and "base64," must follow directly, so a URL with further
        // parameters is skipped.
        std::string_view rest = std::string_view(value).substr(kPrefix.size());
        auto semi = rest.find(';');
        if (semi == std::string_view::npos)
            continue;
        std::string ext = extension_for_subtype(rest.substr(0, semi));
        rest = rest.substr(semi + 1);
        if (!rest.starts_with(kBase64))
            continue;
        auto bytes = decode_base64(rest.substr(kBase64.size()));
        if (!bytes)
            continue;
        // With no hash in the name, a repeated run overwrites its own earlier file instead of
        // adding another.
        std::string name = id + "." + ext;
        try {
            std::lock_guard lock(files_mutex());
            write_replacing(folder, name, *bytes);
        } catch (const std::exception &) {
            continue;
        }
        try {
            db::set_speaker_image_filename(db, id, name);
        } catch (const std::exception &) {
        }
    }
    // list_entities takes the picture from the speaker row, so the entities' own column is not
    // needed and a failure to empty it is ignored.
    try {
        db::clear_all_entity_images(db);
    } catch (const std::exception &) {
    }
}

} // namespace lumora::speaker_images
