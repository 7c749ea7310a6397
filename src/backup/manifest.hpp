#pragma once
// Backup archives of the learner's data (the database, the voice profile, the media folders): the
// archive's entry names and limits, its manifest, and the helpers every part of the backups uses.
//
// Every failure is a lumora::Error whose text is the plain message the interface shows.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {
class App;
}

namespace lumora::backup {

namespace fs = std::filesystem;

inline constexpr const char *kSchema = "lumora-backup-v1";
inline constexpr const char *kManifestName = "manifest.json";
inline constexpr const char *kDatabaseName = "vuverodiv.db";
inline constexpr const char *kVoiceProfileName = "voice_profile.json";
inline constexpr const char *kRecordingsName = "recordings";
inline constexpr const char *kCardMediaName = "card_media";
inline constexpr const char *kSentenceMinesName = "sentence_mines";
inline constexpr const char *kSpeakerImagesName = "speaker_images";
// The folders of files that rows of the database name, in archive order. An archive that lacks
// one leaves the live folder of that name alone when restored.
inline constexpr const char *kMediaFolderNames[] = {kRecordingsName, kCardMediaName,
                                                    kSentenceMinesName, kSpeakerImagesName};
// The limits of every archive, the same for the writer and the restore, so that an archive this
// program writes is one it restores: the writer refuses to go past them (leaving no file) and
// the restore takes anything within them. No entry carries a ZIP64 field of its own, so none
// passes kMaxEntryBytes; the directory takes the ZIP64 end records once it counts more than
// 65,535 entries or lies past 4 GiB, which the reader follows. Both bounds stay far above a
// library with years of recordings and card media.
inline constexpr std::uint64_t kMaxEntryBytes = 0xFFFF'FFFFull;
inline constexpr std::size_t kMaxArchiveEntries = 1'000'000;
inline constexpr std::uint64_t kMaxArchiveBytes = 64ull << 30;
inline constexpr std::size_t kIoBufferBytes = 8192;

// Entries may declare at most this many times the archive's size, plus a floor: deflate
// packs at best about 1000 to 1, which only long runs of one byte reach; the most bloated
// database (nearly all of it emptied pages) stays well below.
inline constexpr std::uint64_t kMaxExpansion = 500;
inline constexpr std::uint64_t kExpansionFloorBytes = 64ull << 20;
// Left free on the data folder's file system after a restore's files are written.
inline constexpr std::uint64_t kRestoreFreeMarginBytes = 32ull << 20;

// Names of the work files of backups and restores in the data folder (and, for the archive's
// temporary, beside it); the start-up sweep removes those an interruption left behind.
inline constexpr const char *kSnapshotPrefix = ".vuverodiv-snapshot-";
inline constexpr const char *kArchivePartInfix = ".part-";
inline constexpr const char *kStagingPrefix = ".restore_staging_";
inline constexpr const char *kPreRestorePrefix = ".pre_restore_";
// In each ".pre_restore_" folder: the restore's number in the order of restores (see
// backup/sweep.hpp), which decides which copy is the newest where the clock cannot.
inline constexpr const char *kRestoreOrderName = ".restore_order";
// In the data folder: ".backup_part_{16 hex}" names the partial archive of a backup being written
// outside the data folder (a manual backup's, beside its destination), so that the next start
// finds and removes it when its writer was killed.
inline constexpr const char *kPartNotePrefix = ".backup_part_";

struct Manifest {
    std::string schema = kSchema;
    std::string app_version;
    std::uint64_t created_at_unix = 0;
    std::vector<std::string> entries;
};
// Two-space indented JSON, keys in declaration order, no final line break.
std::string print_manifest(const Manifest &m);
// Throws Error with the reader's text when the text is not a manifest.
Manifest parse_manifest(std::string_view text);

// ---- common ------------------------------------------------------------------------------

fs::path app_data_dir(App &app);
std::uint64_t unix_now_secs();
// The path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string path_text(const fs::path &p);

} // namespace lumora::backup
