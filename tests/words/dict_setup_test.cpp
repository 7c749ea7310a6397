/*
 * Builds small SQLite dictionaries on disk, migrates them and reads the rows, markers and log text
 * back, then puts shipped files next to various existing ones to see which is kept, replaced or
 * set aside. A migration pass runs the word list import, the slot-free forms and the frequency
 * table in that order, and a finished step leaves a marker in dict_meta that later passes go by.
 * Placement instead compares the build identity stored in the same table. The last test ties both
 * to the reader, whose shared snapshot has to follow a replaced file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "db/sqlite.hpp"
#include "support/dictionary_fixture.hpp"
#include "support/test_support.hpp"
#include "words/dict_setup.hpp"
#include "words/nlp.hpp"

namespace lumora::vocabulary::dict_setup {
namespace {

namespace fs = std::filesystem;

// The dictionary table as the shipped file has it: one row per word, part of speech and source.
constexpr const char *kShippedSchema =
    "CREATE TABLE dictionary (id INTEGER PRIMARY KEY, word TEXT NOT NULL, cefr TEXT, pos TEXT, "
    "definition_url TEXT, audio_url TEXT, source TEXT DEFAULT 'oxford', "
    "UNIQUE (word, pos, source));";
// An older file: no source column yet.
constexpr const char *kOldSchema =
    "CREATE TABLE dictionary (id INTEGER PRIMARY KEY, word TEXT NOT NULL, cefr TEXT, pos TEXT, "
    "definition_url TEXT, audio_url TEXT, UNIQUE (word, pos, cefr));";

// Puts the expected header in front of the given lines. An empty argument gives a header-only
// list, which the tests use to keep the import out of the way of the step they look at.
std::string cefrj(const std::vector<std::string> &lines) {
    std::string text = std::string(kCefrjHeader) + "\n";
    for (const auto &l : lines)
        text += l + "\n";
    return text;
}

const std::string kZipf = "word\tzipf\nbeginning\t5.00\nzeng\t2.50\n";

// Owns a temporary dictionary file made from the given SQL. Each helper opens a connection of its
// own and lets it go, so none is held open while the migration works on the file.
struct Fixture {
    const test::TempDir dir_tmp{"lumora-dict"};
    // Refers into dir_tmp and is used by file below, so these three members must stay in this
    // order.
    const std::filesystem::path &dir = dir_tmp.path();
    fs::path file = dir / kDictionaryFileName;
    explicit Fixture(const std::string &schema_and_rows) {
        db::Connection c(file.string());
        c.execute_batch(schema_and_rows);
    }
    ~Fixture() { fs::remove_all(dir); }

    // One migration pass; answers what it wrote to standard error.
    std::string migrate(const WordLists &lists) {
        testing::internal::CaptureStderr();
        migrate_dictionary(file, lists);
        return testing::internal::GetCapturedStderr();
    }
    db::Connection open() const { return db::Connection(file.string()); }
    // Flattens each result row to its columns joined by "|". SQL NULL is written as NULL and empty
    // text as nothing, so a row such as "nopos|b2||NULL|NULL" shows an empty part of speech beside
    // two real nulls.
    std::vector<std::string> rows(const std::string &sql) const {
        auto c = open();
        auto st = c.prepare(sql);
        std::vector<std::string> out;
        while (st.step()) {
            std::string row;
            for (int i = 0; i < st.column_count(); ++i)
                row += (i ? "|" : "") + (st.is_null(i) ? "NULL" : st.get_text(i));
            out.push_back(row);
        }
        return out;
    }
    std::vector<std::string> markers() const {
        // Sorted by key, so the import's marker comes first whenever it exists and tests can take
        // it with front(). The query needs dict_meta to be there, even after a failed migration.
        return rows("SELECT key || '=' || value FROM dict_meta ORDER BY key");
    }
};

TEST(DictSetup, CefrjImportBesideExistingRows) {
    Fixture f(std::string(kShippedSchema) +
              "INSERT INTO dictionary (word, cefr, pos, source) VALUES "
              "('behavior', NULL, 'noun', 'wordnet'), ('zone', 'b2', 'noun', 'zipfrank');");
    // Of these fifteen lines ten become rows. Left out are "bare" without a level, "/slash" with
    // an empty first spelling, the line of two fields, the blank line, and the repeated behavior
    // entry, which meets the unique key of word, part of speech and source.
    const std::string list = cefrj({
        "behavior/behaviour\tnoun\tA2\t\t\t", "cafe/café\tnoun\tA1\t\t\t",
        "a.m./A.M./am/AM\tadverb\tA1\t\t\t", "Must\tmodal auxiliary\tA1\t\t\t",
        "be\tbe-verb\tA1\t\t\t", "do\tdo-verb\tA1\t\t\t", "to\tinfinitive-to\tA1\t\t\t",
        "wow\tinterjection\tB1\t\t\t", "bare\tadjective\t\t\t\t", "/slash\tnoun\tB1\t\t\t",
        "nopos\t\tB2\t\t\t", "two\tfields", "   ",
        "zone\tnoun\tA2\tNationalities and countries\t\tPlaces\r",
        "behavior\tnoun\tB1\t\t\t", // a repeat of the same entry
    });
    const auto err = f.migrate({list, kZipf});
    EXPECT_EQ(err, "[dict_setup] CEFR-J import: 10 new rows\n"
                   "[dict_setup] slot-canonical migration applied\n"
                   "[dict_setup] zipf frequency table imported\n");
    // The first spelling before a slash is kept, words and levels are lower-cased, and
    // list-specific classes are renamed, for example "be-verb" to "auxiliary verb". A missing
    // class is stored as empty text, not as NULL. The behavior and zone rows fit beside the older
    // ones because their source differs.
    EXPECT_EQ(
        f.rows("SELECT word, cefr, pos, definition_url, audio_url FROM dictionary "
               "WHERE source = 'cefrj' ORDER BY id"),
        (std::vector<std::string>{
            "behavior|a2|noun|NULL|NULL", "cafe|a1|noun|NULL|NULL", "a.m.|a1|adverb|NULL|NULL",
            "must|a1|modal verb|NULL|NULL", "be|a1|auxiliary verb|NULL|NULL",
            "do|a1|auxiliary verb|NULL|NULL", "to|a1|infinitive marker|NULL|NULL",
            "wow|b1|exclamation|NULL|NULL", "nopos|b2||NULL|NULL", "zone|a2|noun|NULL|NULL"}));
    // The rows that were there keep their own level and source.
    EXPECT_EQ(f.rows("SELECT cefr, source FROM dictionary WHERE word = 'zone' AND source != "
                     "'cefrj'"),
              std::vector<std::string>{"b2|zipfrank"});
    // The import's marker holds the number of rows it added, while the other two steps just write
    // "done".
    EXPECT_EQ(f.markers(), (std::vector<std::string>{"cefrj_imported_v1=10", "slotcanon_v1=done",
                                                     "zipf_v1=done"}));

    // Imported again over a table that holds every row: "0".
    f.open().execute("DELETE FROM dict_meta WHERE key = 'cefrj_imported_v1'");
    EXPECT_EQ(f.migrate({list, kZipf}), "[dict_setup] CEFR-J import: 0 new rows\n");
    EXPECT_EQ(f.markers().front(), "cefrj_imported_v1=0");
}

TEST(DictSetup, SlotFreeForms) {
    struct Case {
        const char *word;
        std::optional<std::string> want;
    };
    // Slot words and the ellipsis are dropped, spaces collapsed, letters lower-cased and a closing
    // full stop removed, so "Pay  SWH\tback." becomes "pay back". There is no result when the
    // entry has no slot, as in "give up", or when a single word would remain, as "sth up" would
    // leave "up".
    const Case cases[] = {
        {"look sth up", "look up"},
        {"get sb/sth wrong", "get wrong"},
        {"put up with sb", "put up with"},
        {"not only … but also", "not only but also"},
        {"Pay  SWH\tback.", "pay back"},
        {"give up", std::nullopt},
        {"sth up", std::nullopt},
        {"do sth.", std::nullopt},
        {"word", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strip_slot_tokens(c.word), c.want) << c.word;

    // The two "look" rows reduce to the same entry with levels b2 and a2. "take sth off" and "take
    // sb off" carry no level, and "bring sth up" has the word "level" where a level belongs, so
    // none of these three yields a new row.
    Fixture f(std::string(kShippedSchema) +
              "INSERT INTO dictionary (word, cefr, pos) VALUES "
              "('look sb up', 'b2', 'verb'), ('look sth up', 'a2', 'verb'), "
              "('get sb/sth wrong', 'B1', 'verb'), ('not only … but also', 'b1', 'conjunction'),"
              "('pay sth back', 'c1', NULL), ('give up', 'a2', 'verb'), ('do sth.', 'a1', 'verb'),"
              "('take sth off', '', 'verb'), ('take sb off', NULL, 'verb'),"
              "('bring sth up', 'level', 'verb'), ('word', 'level', 'noun');");
    const auto err = f.migrate({cefrj({}), kZipf});
    EXPECT_EQ(err, "[dict_setup] slot-canonical migration applied\n"
                   "[dict_setup] zipf frequency table imported\n");
    // The lowest level of the forms that count as one entry is kept, whatever the row order.
    EXPECT_EQ(f.rows("SELECT word, cefr, pos FROM dictionary WHERE source = 'slotcanon' "
                     "ORDER BY word"),
              (std::vector<std::string>{"get wrong|B1|verb", "look up|a2|verb",
                                        "not only but also|b1|conjunction", "pay back|c1|"}));
    // Rows whose level is the literal word "level" are deleted by this step, including the plain
    // "word" entry, which has no slot in it.
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM dictionary WHERE cefr = 'level'"),
              std::vector<std::string>{"0"});
}

TEST(DictSetup, ZipfLines) {
    Fixture f(kShippedSchema);
    // Four lines survive. Blank lines, a missing tab, an empty or non-numeric value, nan and inf
    // are passed over; the first "beginning" wins over the later one; fields are trimmed and a
    // third one ignored; a leading plus is accepted; and the case of "Foo" is kept.
    const std::string zipf = "word\tzipf\n"
                             "\n"
                             "beginning\t5.00\n"
                             "abc\tnotanumber\n"
                             "Foo\t3.1\n"
                             "beginning\t4.00\n"
                             "notab\n"
                             "empty\t\n"
                             "  spaced \t 2.75 \textra\r\n"
                             "nan\tnan\n"
                             "inf\tinf\n"
                             "plus\t+3.25\n";
    f.migrate({cefrj({}), zipf});
    EXPECT_EQ(f.rows("SELECT word, zipf FROM word_zipf ORDER BY rowid"),
              (std::vector<std::string>{"beginning|5.0", "Foo|3.1", "spaced|2.75", "plus|3.25"}));
}

TEST(DictSetup, EachStepOnceAndASecondStartOnlyReadsMarkers) {
    Fixture f(kShippedSchema);
    f.migrate({cefrj({"word\tnoun\tA1\t\t\t"}), kZipf});
    // Emptying the table while its marker stays makes a repeated import visible, since it would
    // fill the table again. The temporary connection closes at the end of the statement, before
    // the bytes are read.
    f.open().execute("DELETE FROM word_zipf");
    const std::string emptied = test::read_file(f.file);
    // Nothing is imported again and nothing is written.
    EXPECT_EQ(f.migrate({cefrj({"other\tnoun\tA1\t\t\t"}), kZipf}), "");
    // Comparing whole files is stricter than comparing rows: even a rewritten marker or a table
    // created again would change the bytes.
    EXPECT_EQ(test::read_file(f.file), emptied);
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM word_zipf"), std::vector<std::string>{"0"});
    EXPECT_EQ(f.rows("SELECT COUNT(*) FROM dictionary WHERE word = 'other'"),
              std::vector<std::string>{"0"});
}

TEST(DictSetup, SourceColumnAddedOnceWithOxford) {
    Fixture old(std::string(kOldSchema) +
                "INSERT INTO dictionary (word, cefr, pos) VALUES ('apple', 'a1', 'noun');");
    old.migrate({cefrj({"apple\tnoun\tA1\t\t\t"}), kZipf});
    // The old row gets "oxford" when the column is added. Because this schema's unique key is
    // word, part of speech and level, without the source, the listed apple, noun, a1 collides with
    // it and is not inserted.
    EXPECT_EQ(old.rows("SELECT word, source FROM dictionary ORDER BY id"),
              (std::vector<std::string>{"apple|oxford"}))
        << "this file's rule counts the listed entry as the same one";

    Fixture shipped(std::string(kShippedSchema) +
                    "INSERT INTO dictionary (word, pos, source) VALUES ('apple', 'noun', "
                    "'wordnet');");
    shipped.migrate({cefrj({}), kZipf});
    // Where the source column already exists it is left alone, so "wordnet" is not overwritten
    // with the default.
    EXPECT_EQ(shipped.rows("SELECT source FROM dictionary"), std::vector<std::string>{"wordnet"});
}

TEST(DictSetup, FailuresLeaveNoMarkerAndNoRows) {
    // No dictionary table: the column cannot be added.
    Fixture none("CREATE TABLE other (x);");
    const auto err = none.migrate({cefrj({"word\tnoun\tA1\t\t\t"}), kZipf});
    EXPECT_EQ(err, "[dict_setup] migration failed: no such table: dictionary\n");
    // Reading the markers works even here, which shows that dict_meta exists although the
    // migration failed.
    EXPECT_TRUE(none.markers().empty());

    // A failing insert rolls the whole import back, and the later steps wait.
    Fixture refusing(std::string(kShippedSchema) +
                     "CREATE TRIGGER refuse BEFORE INSERT ON dictionary WHEN NEW.word = 'boom' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto failed =
        refusing.migrate({cefrj({"first\tnoun\tA1\t\t\t", "boom\tnoun\tA1\t\t\t"}), kZipf});
    // "first" goes in before the trigger aborts "boom", so the count of 0 below shows a rollback
    // of the whole import and not just of the failing row.
    EXPECT_EQ(failed, "[dict_setup] migration failed: refused\n");
    EXPECT_EQ(refusing.rows("SELECT COUNT(*) FROM dictionary"), std::vector<std::string>{"0"});
    EXPECT_TRUE(refusing.markers().empty());
    // The frequency table is created by the last step, so its absence shows that the pass stopped
    // at the failed import.
    EXPECT_EQ(refusing.rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'word_zipf'"),
              std::vector<std::string>{"0"});

    // A missing file is not created, and nothing is said.
    const fs::path missing = none.dir / "absent" / kDictionaryFileName;
    // The capture covers both calls: one path lies in an existing folder, the other in a folder
    // that must not be created either.
    testing::internal::CaptureStderr();
    migrate_dictionary(none.dir / "nothing.db", {cefrj({}), kZipf});
    migrate_dictionary(missing, {cefrj({}), kZipf});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(none.dir / "nothing.db"));
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST(DictSetup, HeaderOnlyListWaitsForALaterBuild) {
    // The list built into the program holds a header and no data, so the import has to be able to
    // wait without being marked as done.
    EXPECT_FALSE(has_data_line(embedded_lists().cefrj));
    EXPECT_TRUE(embedded_lists().cefrj.starts_with(kCefrjHeader));
    Fixture f(kShippedSchema);
    // A line holding just a space and an empty line do not count as data. The import therefore
    // says nothing and leaves no marker, while the two other steps finish as usual.
    EXPECT_EQ(f.migrate({cefrj({" ", ""}), kZipf}),
              "[dict_setup] slot-canonical migration applied\n"
              "[dict_setup] zipf frequency table imported\n");
    EXPECT_EQ(f.markers(), (std::vector<std::string>{"slotcanon_v1=done", "zipf_v1=done"}));

    // A later start whose list has data lines imports it and marks it.
    EXPECT_EQ(f.migrate({cefrj({"apple\tnoun\tA1\t\t\t"}), kZipf}),
              "[dict_setup] CEFR-J import: 1 new rows\n");
    EXPECT_EQ(f.markers().front(), "cefrj_imported_v1=1");
}

// Declared ahead because the next test calls it before its definition.
std::vector<std::string> names_in(const fs::path &dir);

TEST(DictSetup, ShippedFileIsPlacedOnlyWhereNoneIs) {
    const test::TempDir dir_tmp{"lumora-dict-place"};
    const std::filesystem::path &dir = dir_tmp.path();
    const fs::path shipped = dir / "shipped.db";
    test::write_file(shipped, "shipped bytes");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    EXPECT_TRUE(place_shipped_dictionary(data, shipped));
    EXPECT_EQ(test::read_file(data / kDictionaryFileName), "shipped bytes");

    // A shipped file without a build identity gives nothing to tell builds apart by.
    test::write_file(data / kDictionaryFileName, "the learner's own");
    // The existing file is not a database, yet it stays, because the shipped text file has no
    // identity either and the two cannot be compared.
    EXPECT_FALSE(place_shipped_dictionary(data, shipped));
    EXPECT_EQ(test::read_file(data / kDictionaryFileName), "the learner's own");
    // A link that leads nowhere (a disk not mounted) or to no dictionary is set aside, the link
    // itself kept under the set-aside name and its target untouched; no temporary is left.
    for (const char *to : {"nowhere", "text"}) {
        SCOPED_TRACE(to);
        // Removing the folder deletes the link of the previous round, not what the link points to,
        // so the target files in the parent folder carry over to the checks after the loop.
        fs::remove_all(data);
        fs::create_directories(data);
        if (to == std::string("text"))
            test::write_file(dir / to, "the learner's notes");
        fs::create_symlink(dir / to, data / kDictionaryFileName);
        EXPECT_TRUE(place_shipped_dictionary(data, shipped));
        // The bytes must be found through the normal name, and the checks after the loop make sure
        // they were not written through the link: "text" keeps its content and "nowhere" is still
        // absent.
        EXPECT_EQ(test::read_file(data / kDictionaryFileName), "shipped bytes");
        EXPECT_EQ(fs::read_symlink(data / kReplacedDictionaryFileName), dir / to);
        // Two entries, the placed file and the set-aside link, leave no room for a leftover
        // temporary file.
        EXPECT_EQ(names_in(data).size(), 2u);
    }
    EXPECT_EQ(test::read_file(dir / "text"), "the learner's notes");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // A missing shipped file is a failure, and leaves nothing.
    fs::remove_all(data);
    fs::create_directories(data);
    EXPECT_THROW(place_shipped_dictionary(data, dir / "absent.db"), std::exception);
    // An empty folder after the exception shows that neither a partial copy nor an empty target
    // was left behind.
    EXPECT_TRUE(fs::is_empty(data));
    fs::remove_all(dir);
}

// A dictionary file holding one levelled word, of the given build (none: an older file), as
// shipped or with the migrations' markers of a placed copy.
void write_build(const fs::path &file, const std::string &word,
                 const std::optional<std::string> &build, bool migrated = true) {
    // Starts from nothing, because creating the tables would fail in a file that already has them.
    fs::remove(file);
    db::Connection c(file.string());
    c.execute_batch(kShippedSchema);
    c.execute("INSERT INTO dictionary (word, cefr, pos) VALUES (?1, 'a1', 'noun')", word);
    c.execute_batch("CREATE TABLE dict_meta ( key TEXT PRIMARY KEY, value TEXT NOT NULL );");
    // The import's marker is left out on purpose of the data: with a header-only list that step is
    // never marked, so these two are what a placed copy would carry.
    if (migrated)
        c.execute_batch(
            "INSERT INTO dict_meta VALUES ('slotcanon_v1', 'done'), ('zipf_v1', 'done');");
    // Without an identity the file stands for one placed by hand. Identities are compared as whole
    // strings, so a test can use short made-up values.
    if (build)
        meta_set(c, kBuildKey, *build);
}

// Lists the direct entries by name without following links, so a link that leads nowhere is
// counted too. The order is whatever the file system gives, and a caller expecting several names
// has to sort them first.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Returns the modification time and hands back the inode. Together they show whether a file was
// written in place or swapped for another, even one with equal bytes. A failed stat is recorded as
// a test failure, and both values are then zero.
struct timespec mtime_of(const fs::path &file, ino_t *ino) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    *ino = st.st_ino;
    return st.st_mtim;
}

TEST(DictSetup, AnOlderShippedFileIsSetAsideAndAFilePlacedByHandStays) {
    const test::TempDir dir_tmp{"lumora-dict-build"};
    const fs::path &dir = dir_tmp.path();
    const fs::path shipped = dir / "shipped.db";
    // Written without migration markers, as a shipped file is, so the copy placed from it still
    // has steps to run later in the test.
    write_build(shipped, "bark", "fnv1a64:new", false);
    const fs::path data = dir / "data";
    const fs::path target = data / kDictionaryFileName;
    const fs::path aside = data / kReplacedDictionaryFileName;

    // Each case builds the target file with make and says whether the shipped file should take its
    // place.
    struct Case {
        const char *what;
        std::function<void()> make;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"another build", [&] { write_build(target, "old", "fnv1a64:old"); }, true},
        {"empty file", [&] { test::write_file(target, ""); }, true},
        // Without a shipped build's identity: the learner's own, kept in use.
        {"no identity", [&] { write_build(target, "mine", std::nullopt); }, false},
        {"no dict_meta", [&] { db::Connection(target.string()).execute_batch(kOldSchema); }, false},
        // What does not open as a dictionary is of no use to anyone: set aside like an older
        // build, and the shipped one placed.
        {"no database", [&] { test::write_file(target, "the learner's own"); }, true},
        {"damaged",
         [&] {
             write_build(target, "mine", std::nullopt);
             std::string bytes = test::read_file(target);
             // More than two pages of 4,096 bytes are needed so that there is something to damage
             // after the first. An ASSERT here leaves just the lambda, not the whole test.
             ASSERT_GT(bytes.size(), 8192u);
             // Its schema page intact, every page after it garbage.
             bytes.replace(4096, bytes.size() - 4096, std::string(bytes.size() - 4096, '\x5a'));
             test::write_file(target, bytes);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::create_directories(data);
        c.make();
        // Taken after the case has built its file, so it is the exact content that must be found
        // again, either in place or under the set-aside name.
        const std::string before = test::read_file(target);
        EXPECT_EQ(place_shipped_dictionary(data, shipped), c.replaced);
        if (!c.replaced) {
            EXPECT_EQ(test::read_file(target), before);
            // A file that stays must stay alone: a second name would mean that a copy or a
            // temporary had been left next to it.
            EXPECT_EQ(names_in(data), std::vector<std::string>{kDictionaryFileName});
            continue;
        }
        EXPECT_EQ(dictionary_build(target), "fnv1a64:new");
        // An empty file holds nothing worth keeping, so it is replaced without a set-aside copy
        // and the folder ends up with one name.
        if (before.empty()) {
            EXPECT_EQ(names_in(data), std::vector<std::string>{kDictionaryFileName});
        } else {
            // The older build's file, whole, under the name the README gives.
            EXPECT_EQ(test::read_file(aside), before);
            auto names = names_in(data);
            // Directory order is not defined, so the names are sorted to match the expected list.
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names,
                      (std::vector<std::string>{kDictionaryFileName, kReplacedDictionaryFileName}));
        }
        // The new file is migrated as a new home's, its identity kept.
        testing::internal::CaptureStderr();
        migrate_dictionary(target, {cefrj({}), kZipf});
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[dict_setup] slot-canonical migration applied\n"
                  "[dict_setup] zipf frequency table imported\n");
        // A copy of this build stays as it is, migrated or not.
        ino_t ino_before = 0, ino_after = 0;
        const auto earlier = mtime_of(target, &ino_before);
        // The migrated copy now differs from the shipped file in its bytes but not in its
        // identity. False here shows that the identity decides; comparing contents would replace
        // the copy and lose the migrated rows at each start.
        EXPECT_FALSE(place_shipped_dictionary(data, shipped));
        const auto later = mtime_of(target, &ino_after);
        // The same inode rules out a replacement by rename, and the same time down to the
        // nanosecond rules out a write in place.
        EXPECT_EQ(ino_after, ino_before);
        EXPECT_EQ(later.tv_sec, earlier.tv_sec);
        EXPECT_EQ(later.tv_nsec, earlier.tv_nsec);
        EXPECT_EQ(dictionary_build(target), "fnv1a64:new");
    }
    // Whatever lies at the set-aside name never keeps the shipped file from being placed: a
    // folder there is set aside in turn (what it holds kept), a FIFO replaced.
    for (const char *kind : {"folder", "FIFO"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(data);
        fs::create_directories(data);
        // Plain text does not open as a dictionary, so it has to be set aside, and that is what
        // brings the occupied name into play.
        test::write_file(target, "damaged by hand");
        if (kind == std::string("folder"))
            test::write_file(aside / "inside", "kept");
        else
            ASSERT_EQ(::mkfifo(aside.c_str(), 0600), 0);
        EXPECT_TRUE(place_shipped_dictionary(data, shipped));
        EXPECT_EQ(dictionary_build(target), "fnv1a64:new");
        // Reading the old bytes here shows that the name now belongs to an ordinary file, since
        // neither a folder nor an idle FIFO could give them.
        EXPECT_EQ(test::read_file(aside), "damaged by hand");
        // For a FIFO there is nothing to look for, so the flag starts true. For a folder it starts
        // false and turns true only when a name with the .aside- suffix holds the inner file
        // unchanged.
        bool kept = kind != std::string("folder");
        for (const auto &name : names_in(data))
            if (name.starts_with(std::string(kReplacedDictionaryFileName) + ".aside-"))
                kept = test::read_file(data / name / "inside") == "kept";
        EXPECT_TRUE(kept);
    }
}

// Through the start itself: a dictionary placed by hand is the one the program reads after it.
TEST(DictSetup, ADictionaryPlacedByHandSurvivesAStart) {
    test::TempHome home;
    const fs::path target = paths::app_data_dir() / kDictionaryFileName;
    fs::create_directories(target.parent_path());
    // Carries the migration markers but no build identity, which is how the program tells the
    // learner's own file from a copy of a shipped one.
    write_build(target, "handmade", std::nullopt);
    const auto run = test::run_process({LUMORA_CLI_PATH, "invoke", "content_langs"});
    EXPECT_EQ(dictionary_build(target), std::nullopt);
    // Opened read-only so that the check itself cannot alter or create the file. The process
    // output is attached to the comparison, because a failed start would otherwise be hard to
    // recognize here.
    db::Connection c(target.string(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM dictionary WHERE word = 'handmade'"), 1)
        << run.out << run.err;
    EXPECT_FALSE(fs::exists(target.parent_path() / kReplacedDictionaryFileName));
}

TEST(DictSetup, AFailedReplacementLeavesTheOldFile) {
    const test::TempDir dir_tmp{"lumora-dict-fail"};
    const fs::path &dir = dir_tmp.path();
    const fs::path shipped = dir / "shipped.db";
    write_build(shipped, "bark", "fnv1a64:new", false);
    // The 65,536-byte blob makes the shipped file far larger than the 4,096-byte limit set below,
    // so the copy must fail partway. The temporary connection is closed at the end of this
    // statement, before the file is used as a source.
    db::Connection(shipped.string())
        .execute_batch(
            "CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(65536));");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    const fs::path target = data / kDictionaryFileName;
    write_build(target, "old", "fnv1a64:old");
    const std::string old_bytes = test::read_file(target);

    // The copy fails past the file size limit (the signal ignored).
    bool threw = false;
    {
        // The limit applies to the process, so it is confined to this block and lifted before the
        // checks and the cleanup.
        const test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        try {
            place_shipped_dictionary(data, shipped);
        } catch (const std::exception &) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(test::read_file(target), old_bytes);
    // A single name shows that the partial copy was removed and that the old file is not left
    // under the set-aside name either.
    EXPECT_EQ(names_in(data), std::vector<std::string>{kDictionaryFileName});
}

// The shared snapshot never keeps serving a file that has been replaced.
TEST(DictSetup, TheSnapshotFollowsAReplacedFile) {
    const test::TempDir dir_tmp{"lumora-dict-snap"};
    const fs::path shipped = dir_tmp.path() / "shipped.db";
    write_build(shipped, "bark", "fnv1a64:new", false);
    const fs::path target = test::app_dictionary();
    fs::create_directories(target.parent_path());
    write_build(target, "old", "fnv1a64:old");
    // The snapshot is shared by the whole process, so one loaded earlier is dropped before the
    // first read.
    nlp::testing::reset_cache();

    const auto first = nlp::cached_dict_snapshot();
    EXPECT_TRUE(first->dict_has("old"));
    // The returned handles are compared, not the contents, so equality means that the very same
    // snapshot object was served again.
    EXPECT_EQ(nlp::cached_dict_snapshot(), first) << "an unchanged file is not read again";
    ASSERT_TRUE(place_shipped_dictionary(target.parent_path(), shipped));
    // No reset comes before this call: the cache has to notice by itself that the file was
    // replaced. The words tell the two files apart, "old" in the first and "bark" in the shipped
    // one.
    const auto second = nlp::cached_dict_snapshot();
    EXPECT_TRUE(second->dict_has("bark"));
    EXPECT_FALSE(second->dict_has("old"));
    // Both the file and the snapshot are removed, so that later tests in this process do not read
    // the small dictionary made here.
    fs::remove(target);
    nlp::testing::reset_cache();
}

} // namespace
} // namespace lumora::vocabulary::dict_setup
