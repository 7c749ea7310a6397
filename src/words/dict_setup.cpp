#include "words/dict_setup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/store_files.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "db/sqlite.hpp"
#include "words/academic.hpp"
#include "words/lemma_repair.hpp"
#include "words/nlp.hpp"
#include "words/phrase_matcher.hpp"

#ifndef LUMORA_DEV_DICTIONARY
#define LUMORA_DEV_DICTIONARY "resources/dictionary.db"
#endif

namespace lumora::vocabulary::dict_setup {
namespace fs = std::filesystem;

namespace {

constexpr const char *kInsertEntry =
    "INSERT OR IGNORE INTO dictionary (word, cefr, pos, definition_url, audio_url, source) "
    "VALUES (?1, ?2, ?3, NULL, NULL, ?4)";

// The data lines of a list: every line after the header that is not blank.
template <typename F> void for_each_data_line(std::string_view list, F &&f) {
    bool header = true;
    for (std::string_view line : utf8::lines(list)) {
        if (std::exchange(header, false))
            continue;
        if (utf8::trim(line).empty())
            continue;
        f(line);
    }
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

// The list's parts of speech in the dictionary's own words.
std::string map_pos(std::string pos) {
    if (pos == "be-verb" || pos == "do-verb" || pos == "have-verb")
        return "auxiliary verb";
    if (pos == "interjection")
        return "exclamation";
    if (pos == "infinitive-to")
        return "infinitive marker";
    if (pos == "modal auxiliary")
        return "modal verb";
    return pos;
}

std::string lower_trimmed(std::string_view field) { return unicode::to_lower(utf8::trim(field)); }

// A number as the list writes it. NaN and the infinities do not read: the column cannot hold them
// (SQLite would store NULL and the whole import would fail on its NOT NULL).
std::optional<double> read_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

void report_failure(const std::string &text) {
    std::fprintf(stderr, "[dict_setup] migration failed: %s\n", text.c_str());
}

} // namespace

std::string_view embedded_cefrj_list() {
    // The header alone: the published list cannot be had for this build. A build that ships it
    // puts its lines here, and the next start imports them.
    static const std::string list = std::string(kCefrjHeader) + "\n";
    return list;
}

WordLists embedded_lists() { return {embedded_cefrj_list(), embedded_zipf_list()}; }

bool has_data_line(std::string_view list) {
    bool any = false;
    for_each_data_line(list, [&](std::string_view) { any = true; });
    return any;
}

bool meta_has(db::Connection &conn, std::string_view key) {
    return conn.query_int("SELECT COUNT(*) FROM dict_meta WHERE key = ?1", key) > 0;
}

void meta_set(db::Connection &conn, std::string_view key, std::string_view value) {
    conn.execute("INSERT OR REPLACE INTO dict_meta (key, value) VALUES (?1, ?2)", key, value);
}

std::int64_t run_cefrj_import(db::Connection &conn, std::string_view list) {
    db::Transaction tx(conn);
    auto insert = conn.prepare(kInsertEntry);
    std::int64_t inserted = 0;
    for_each_data_line(list, [&](std::string_view line) {
        const auto fields = split_tabs(line);
        if (fields.size() < 3)
            return;
        const std::string_view head = fields[0].substr(0, fields[0].find('/'));
        const std::string word = lower_trimmed(head);
        const std::string level = lower_trimmed(fields[2]);
        if (word.empty() || level.empty())
            return;
        insert.reset();
        insert.bind_all(word, level, map_pos(lower_trimmed(fields[1])), "cefrj");
        insert.run();
        inserted += conn.changes();
    });
    tx.commit();
    return inserted;
}

std::optional<std::string> strip_slot_tokens(std::string_view word) {
    const auto pieces = utf8::split_white_space(word);
    std::vector<std::string> kept;
    for (std::string_view piece : pieces) {
        std::string token = phrase_matcher::clean_phrase_token(piece);
        if (!token.empty() && !phrase_matcher::is_slot_token(token))
            kept.push_back(std::move(token));
    }
    if (kept.size() < 2 || kept.size() >= pieces.size())
        return std::nullopt;
    std::string form = kept.front();
    for (std::size_t i = 1; i < kept.size(); ++i)
        form.append(" ").append(kept[i]);
    return form;
}

void run_slot_canonical_migration(db::Connection &conn) {
    // One transaction for the clean-up and the inserts, so a failure changes nothing.
    db::Transaction tx(conn);
    conn.execute("DELETE FROM dictionary WHERE cefr = 'level'");

    struct Row {
        std::string form, pos, level;
        std::uint8_t rank;
    };
    std::vector<Row> rows;
    auto select = conn.prepare("SELECT word, COALESCE(pos,''), cefr FROM dictionary WHERE word "
                               "LIKE '% %' AND cefr != '' AND cefr IS NOT NULL");
    while (select.step()) {
        bool texts = true;
        for (int col = 0; col < 3; ++col)
            texts = texts && sqlite3_column_type(select.handle(), col) == SQLITE_TEXT;
        if (!texts)
            continue;
        if (auto form = strip_slot_tokens(select.text_view(0))) {
            std::string level = select.get_text(2);
            const auto rank = academic::cefr_rank(level);
            rows.push_back({std::move(*form), select.get_text(1), std::move(level), rank});
        }
    }
    // Lowest level first: where several forms count as one entry, the easiest is kept.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row &a, const Row &b) { return a.rank < b.rank; });
    auto insert = conn.prepare(kInsertEntry);
    for (const auto &row : rows) {
        insert.reset();
        insert.bind_all(row.form, row.level, row.pos, "slotcanon");
        insert.run();
    }
    tx.commit();
}

void run_zipf_import(db::Connection &conn, std::string_view list) {
    conn.execute_batch(
        "CREATE TABLE IF NOT EXISTS word_zipf ( word TEXT PRIMARY KEY, zipf REAL NOT NULL );");
    db::Transaction tx(conn);
    auto insert = conn.prepare("INSERT OR IGNORE INTO word_zipf (word, zipf) VALUES (?1, ?2)");
    for_each_data_line(list, [&](std::string_view line) {
        const auto fields = split_tabs(line);
        if (fields.size() < 2 || fields[1].empty())
            return;
        const auto zipf = read_number(utf8::trim(fields[1]));
        if (!zipf)
            return;
        insert.reset();
        insert.bind_all(utf8::trim(fields[0]), *zipf);
        insert.run();
    });
    tx.commit();
}

void migrate_dictionary(const fs::path &file, const WordLists &lists) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return; // no dictionary: nothing to bring up to date, and nothing is created
    if (!store_files::usable_or_set_aside(file))
        return; // a FIFO or a device: never handed to SQLite
    try {
        db::Connection conn(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        conn.execute_batch(
            "CREATE TABLE IF NOT EXISTS dict_meta ( key TEXT PRIMARY KEY, value TEXT NOT NULL );");
        if (conn.query_int("SELECT COUNT(*) FROM pragma_table_info('dictionary') WHERE name = "
                           "'source'") == 0)
            conn.execute_batch("ALTER TABLE dictionary ADD COLUMN source TEXT DEFAULT 'oxford'");
        if (!meta_has(conn, kCefrjMarker) && has_data_line(lists.cefrj)) {
            const auto inserted = run_cefrj_import(conn, lists.cefrj);
            meta_set(conn, kCefrjMarker, std::to_string(inserted));
            std::fprintf(stderr, "[dict_setup] CEFR-J import: %lld new rows\n",
                         static_cast<long long>(inserted));
        }
        if (!meta_has(conn, kSlotCanonMarker)) {
            run_slot_canonical_migration(conn);
            meta_set(conn, kSlotCanonMarker, "done");
            std::fprintf(stderr, "[dict_setup] slot-canonical migration applied\n");
        }
        if (!meta_has(conn, kZipfMarker)) {
            run_zipf_import(conn, lists.zipf);
            meta_set(conn, kZipfMarker, "done");
            std::fprintf(stderr, "[dict_setup] zipf frequency table imported\n");
        }
        // The level lookups read a word's graded rows from this index alone, never the table's
        // pages, which lie all over the file for a list of words.
        conn.execute_batch("CREATE INDEX IF NOT EXISTS dictionary_graded ON dictionary (word, pos, "
                           "cefr) WHERE cefr != ''");
    } catch (const std::exception &e) {
        report_failure(e.what());
    }
}

void ensure_dictionary_migrations() {
    fs::path data_dir;
    try {
        data_dir = paths::app_data_dir();
    } catch (const std::exception &) {
        return;
    }
    migrate_dictionary(data_dir / kDictionaryFileName, embedded_lists());
}

fs::path shipped_dictionary() {
    try {
        fs::path beside = paths::executable_dir() / "resources" / kDictionaryFileName;
        std::error_code ec;
        if (fs::is_regular_file(beside, ec))
            return beside;
    } catch (const std::exception &) {
    }
    return fs::path(LUMORA_DEV_DICTIONARY);
}

namespace {

// The identity on an open connection; none when the file has none or is no database.
std::optional<std::string> build_of(db::Connection &conn) {
    try {
        if (conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                           "'dict_meta'") == 0)
            return std::nullopt;
        auto value =
            conn.query_optional_text("SELECT value FROM dict_meta WHERE key = ?1", kBuildKey);
        if (!value || !*value)
            return std::nullopt;
        return std::move(**value);
    } catch (const db::SqliteError &e) {
        if (e.primary_code() == SQLITE_NOTADB)
            return std::nullopt;
        throw;
    }
}

// Why the file on `conn` does not open as a dictionary (not a database, damaged, no `dictionary`
// table to read); none when it does. Other failures (a lock held past the wait) are thrown.
std::optional<std::string> not_a_dictionary(db::Connection &conn) {
    try {
        if (conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                           "'dictionary'") == 0)
            return "it has no dictionary table";
        conn.query_int("SELECT COUNT(*) FROM (SELECT word FROM dictionary LIMIT 1)");
        return std::nullopt;
    } catch (const db::SqliteError &e) {
        if (e.primary_code() == SQLITE_NOTADB || e.primary_code() == SQLITE_CORRUPT)
            return std::string(e.what());
        throw;
    }
}

// Whether the link at `link` leads to nothing, or to a regular file that does not open as a
// dictionary; one to a dictionary, or to a special file, is the learner's doing.
bool link_leads_nowhere_useful(const fs::path &link) {
    if (store_files::missing_link_target(link))
        return true;
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    try {
        db::Connection conn(link.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        return not_a_dictionary(conn).has_value();
    } catch (const db::SqliteError &) {
        return false;
    }
}

} // namespace

std::optional<std::string> dictionary_build(const fs::path &file) {
    db::Connection conn(file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    return build_of(conn);
}

bool place_shipped_dictionary(const fs::path &data_dir, const fs::path &shipped) {
    const fs::path target = data_dir / kDictionaryFileName;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        auto temp = atomic_file::TempSibling::create(target);
        fs::copy_file(shipped, temp.path(), fs::copy_options::overwrite_existing);
        temp.sync();
        return temp.commit_unless_present();
    }
    if (S_ISLNK(st.st_mode) && link_leads_nowhere_useful(target)) {
        // A link to nothing (a disk not mounted) or to a file that is no dictionary would leave
        // every start without words: the link itself (never its target) is set aside.
        const fs::path aside = data_dir / kReplacedDictionaryFileName;
        auto temp = atomic_file::TempSibling::create(target);
        fs::copy_file(shipped, temp.path(), fs::copy_options::overwrite_existing);
        temp.sync();
        store_files::clear_for_save(aside);
        fs::rename(target, aside);
        if (!temp.commit_unless_present())
            return false;
        logging::logger("lumora_lib::vocabulary::dict_setup")
            ->warn("[dict_setup] {} leads to no dictionary: the link set aside as {}; the shipped "
                   "dictionary put in its place",
                   utf8::lossy(target.native()), utf8::lossy(aside.native()));
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return false; // a link or a special file is the learner's doing, never replaced
    const auto wanted = dictionary_build(shipped);
    if (!wanted)
        return false; // nothing to tell builds apart by
    // Opened for writing, so that a transaction a crash left in its journal is rolled back
    // before the file is judged; the exclusive lock keeps other starts' migrations off the old
    // file while it is replaced, so no journal of theirs lies beside the new one.
    db::Connection placed(target.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    // An empty file holds nothing to keep; a file that does not open as a dictionary (damaged,
    // or no dictionary at all) is of no use to anyone; any other file without a shipped build's
    // identity was put there by hand and stays the one in use.
    const bool empty = st.st_size == 0;
    const auto broken = empty ? std::nullopt : not_a_dictionary(placed);
    const auto have = broken ? std::nullopt : build_of(placed);
    if (!empty && !broken && (!have || have == wanted))
        return false;
    bool locked = true;
    try {
        placed.execute_batch("BEGIN EXCLUSIVE");
    } catch (const db::SqliteError &e) {
        if (e.primary_code() != SQLITE_NOTADB && e.primary_code() != SQLITE_CORRUPT)
            throw;
        locked = false; // no database: nobody's transaction to wait for
    }
    // Another start that replaced it meanwhile left another file at the name (the one open here
    // is then its set-aside copy, never to be set aside again).
    struct stat now {};
    if (::lstat(target.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
        return false;
    if (locked && !empty && !broken && build_of(placed) != have)
        return false;
    // The copy is whole before the old file moves, so a failed copy leaves it where it was.
    auto temp = atomic_file::TempSibling::create(target);
    fs::copy_file(shipped, temp.path(), fs::copy_options::overwrite_existing);
    temp.sync();
    if (empty) {
        temp.commit();
        return true;
    }
    // The older build's file is kept beside under one name (an earlier one's replaced), so
    // whatever was added to it by hand can still be taken from it.
    const fs::path aside = data_dir / kReplacedDictionaryFileName;
    // A folder there would refuse the rename at every start; whatever else lies there is
    // replaced by it.
    store_files::clear_for_save(aside);
    fs::rename(target, aside);
    try {
        temp.commit();
    } catch (...) {
        std::error_code ec;
        fs::rename(aside, target, ec);
        throw;
    }
    auto log = logging::logger("lumora_lib::vocabulary::dict_setup");
    if (broken)
        log->warn("[dict_setup] {} does not open as a dictionary ({}): set aside as {}; build {} "
                  "put in its place",
                  utf8::lossy(target.native()), *broken, utf8::lossy(aside.native()), *wanted);
    else
        log->info("[dict_setup] dictionary of build {} set aside as {}; build {} put in its place",
                  *have, utf8::lossy(aside.native()), *wanted);
    return true;
}

void run_silent_e_repair(const db::Database &db) {
    auto log = logging::logger("lumora_lib::vocabulary::dict_setup");
    // The marker is read before the dictionary: once this version's repair has run, a launch
    // reads no dictionary for it (a 12 MB read that every headless call would otherwise wait
    // for at its exit). A failing read goes on to the repair, which reads the marker again.
    try {
        if (db::silent_e_repair_done(db))
            return;
    } catch (const std::exception &) {
    }
    std::shared_ptr<const nlp::DictSnapshot> snapshot;
    try {
        snapshot = nlp::cached_dict_snapshot();
    } catch (const std::exception &e) {
        log->warn("[vocab] silent-e repair skipped, no dictionary: {}", e.what());
        return;
    }
    try {
        auto counts = db::repair_silent_e_lemmas(
            db, [&snap = *snapshot](std::string_view w) { return snap.dict_has(w); });
        if (counts)
            log->info("[vocab] silent-e repair: {} tokens reverted, {} restored, {} cards renamed",
                      counts->reverted, counts->restored, counts->renamed);
    } catch (const std::exception &e) {
        log->error("[vocab] silent-e repair failed (will retry next launch): {}", e.what());
    }
}

} // namespace lumora::vocabulary::dict_setup
