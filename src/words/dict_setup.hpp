#pragma once
// The word dictionary file "dictionary.db" in the application-data folder: placing the shipped
// file when there is none or the placed one is of another build, and its one-time migrations at
// start-up (a `source` column, the embedded CEFR-J list, slot-free copies of multi-word entries,
// the embedded Zipf list), each recorded by a marker in `dict_meta` so that it runs once per file.
// Nothing here creates the file itself. Failures of the operations on a connection are thrown as
// db::SqliteError.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::db {
class Connection;
class Database;
} // namespace lumora::db

namespace lumora::vocabulary::dict_setup {

inline constexpr const char *kDictionaryFileName = "dictionary.db";

inline constexpr std::string_view kCefrjMarker = "cefrj_imported_v1";
inline constexpr std::string_view kSlotCanonMarker = "slotcanon_v1";
inline constexpr std::string_view kZipfMarker = "zipf_v1";

// The header line of the CEFR-J list.
inline constexpr std::string_view kCefrjHeader =
    "headword\tpos\tCEFR\tCoreInventory 1\tCoreInventory 2\tThreshold";

// The two word lists the migrations import, as tab-separated text with a header line.
struct WordLists {
    std::string_view cefrj;
    std::string_view zipf;
};
// The lists built into the program: the CEFR-J list (its header alone until a build ships the
// published list) and the Zipf list made from SUBTLEX-US at build time.
WordLists embedded_lists();
std::string_view embedded_cefrj_list();
std::string_view embedded_zipf_list(); // generated at build time

// Whether a list has a line after its header that is not blank.
bool has_data_line(std::string_view list);

bool meta_has(db::Connection &conn, std::string_view key);
void meta_set(db::Connection &conn, std::string_view key, std::string_view value);

// Inserts the list's entries (first variant of each headword, lower case, mapped part of speech,
// lower-case level) in one transaction; answers the number of new rows.
std::int64_t run_cefrj_import(db::Connection &conn, std::string_view list);
// Drops rows whose level is "level", then adds the slot-free form of every levelled multi-word
// entry, lowest level first, in one transaction.
void run_slot_canonical_migration(db::Connection &conn);
// Creates `word_zipf` and fills it from the list in one transaction.
void run_zipf_import(db::Connection &conn, std::string_view list);

// The form of a multi-word entry without its slot words ("look sth up" -> "look up"), when at
// least two tokens remain and something was dropped; none otherwise.
std::optional<std::string> strip_slot_tokens(std::string_view word);

// The migrations on the file at `file` with these lists: nothing when the file is missing (it is
// never created); a failure is written to standard error as "[dict_setup] migration failed: {}"
// and the later steps wait for the next start. The CEFR-J step is left for a later start, without
// its marker, while the list has no data line.
void migrate_dictionary(const std::filesystem::path &file, const WordLists &lists);
// The migrations on the application-data folder's file, with the embedded lists.
void ensure_dictionary_migrations();

// The key in `dict_meta` under which the generator records the identity of the build that made
// the file (a digest of its rows); the migrations never write it.
inline constexpr std::string_view kBuildKey = "dictionary_build";

// The build identity the file at `file` carries: none when it has none (an older file, no
// `dict_meta`) or is no database at all. Other failures (a missing file, a lock held past the
// wait) are thrown as db::SqliteError.
std::optional<std::string> dictionary_build(const std::filesystem::path &file);

// The dictionary file the program ships: beside the executable in "resources", else the build's.
std::filesystem::path shipped_dictionary();
// Where place_shipped_dictionary keeps the file of an older build it replaced.
inline constexpr const char *kReplacedDictionaryFileName = "dictionary.replaced.db";

// Brings "dictionary.db" in `data_dir` to the shipped file: copies `shipped` under a temporary
// name and renames it there when no file of that name is present (or an empty one is), or over a
// file that carries another shipped build's identity, which is first renamed to
// kReplacedDictionaryFileName with a line in the log; the migrations then run on the new file as
// on a new home's. So is a file that does not open as a dictionary (damaged, not a database, no
// dictionary table), with a warning. A dictionary that carries no build identity was placed by
// hand and stays in use, as does a copy of the same build, anything at that name that is not a
// regular file (but a link that leads to nothing or to no dictionary, itself set aside), and every
// placed file while the shipped one carries no identity. A folder at
// kReplacedDictionaryFileName is set aside first (store_files::clear_for_save). True when placed
// or replaced; a failure throws and leaves the old file at its name.
bool place_shipped_dictionary(const std::filesystem::path &data_dir,
                              const std::filesystem::path &shipped);

// The one-time launch repair of stored lemmas against the shared dictionary snapshot
// (db::repair_silent_e_lemmas); its outcome goes to the log only: a warning when there is no
// dictionary, the three counts when it ran, an error when it failed (it runs again next launch).
void run_silent_e_repair(const db::Database &db);

} // namespace lumora::vocabulary::dict_setup
