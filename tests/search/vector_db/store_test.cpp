#include "search/vector_db/store.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "db/sqlite.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"

namespace lumora::vector_db {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWidth = 4;

struct Row {
    std::string id;
    std::int64_t video = 0;
    std::string kind;
    std::vector<float> vector;
};

TableSpec spec() {
    return {"rows",
            Schema{{{"id", ColumnType::Text},
                    {"video", ColumnType::Int64},
                    {"kind", ColumnType::Text},
                    {"embedding", ColumnType::Vector, kWidth}}},
            {"video", "kind"},
            std::nullopt};
}

Batch batch(const std::vector<Row> &rows) {
    std::vector<std::string> ids, kinds;
    std::vector<std::int64_t> videos;
    Vectors vectors{kWidth, {}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ids.push_back(rows[i].id);
        videos.push_back(rows[i].video);
        kinds.push_back(rows[i].kind);
        vectors.append(rows[i].vector, i);
    }
    return Batch::make(spec().schema, {ids, videos, kinds, vectors});
}

// (id, distance) of the nearest rows, in order.
using Hits = std::vector<std::pair<std::string, float>>;

Hits nearest(Table &table, const std::vector<float> &query, const Filter &filter = {},
             std::size_t limit = 1000) {
    Hits out;
    for (const auto &b : table.nearest(query, {"id"}, filter, limit)) {
        const auto &ids = std::get<std::vector<std::string>>(*b.column("id"));
        const auto &d = std::get<std::vector<float>>(*b.column(kDistanceColumn));
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.emplace_back(ids[i], d[i]);
    }
    return out;
}

std::vector<std::string> ids_of(const Hits &hits) {
    std::vector<std::string> out;
    for (const auto &h : hits)
        out.push_back(h.first);
    return out;
}

// A vector at squared distance `d` from the zero query.
std::vector<float> at(float d) { return {std::sqrt(d), 0, 0, 0}; }

// The other process of the tests below: the work named by args[1] on the table in the store at
// args[0], as another program's would be.
LUMORA_TEST_CHILD(vector_store_other_process) {
    const std::string &work = args.at(1);
    auto t = Store::connect(args.at(0)).open_table("rows");
    const std::vector<float> zero(kWidth, 0.0f);
    if (work == "delete video 1, append c") {
        t.delete_rows({{"video", {1}}});
        t.append(batch({{"c", 3, "x", at(0.5f)}}));
    } else if (work == "append e") {
        t.append(batch({{"e", 2, "x", at(0.1f)}}));
    } else if (work == "held write" || work == "write") {
        // Then n: with the table read whole first or not, video 2's rows replaced and a row of
        // video 3 appended.
        const std::string n = args.at(2);
        if (work == "held write" && ids_of(nearest(t, zero)).size() != 3)
            throw Error("not held");
        t.replace_rows({{"video", {2}}}, batch({{"d" + n, 2, "x", at(0.25f)}}));
        t.append(batch({{"e" + n, 3, "y", at(4)}}));
    } else {
        throw Error("unknown work " + work);
    }
    ::_exit(0);
}

class VectorStore : public ::testing::Test {
  protected:
    void SetUp() override { clear_cache(); }
    void TearDown() override { clear_cache(); }
    Table table() { return Store::connect(folder).ensure_table(spec()); }
    // Runs the named work of vector_store_other_process on the table, which must finish
    // without an error.
    void in_another_process(const std::vector<std::string> &work) {
        std::vector<std::string> args = {folder.string()};
        args.insert(args.end(), work.begin(), work.end());
        auto child = test::spawn_child("vector_store_other_process", args);
        const auto status = child->wait();
        ASSERT_TRUE(status.success()) << status.display();
    }
    const test::TempDir root{"lumora-vstore"};
    const fs::path folder = root.path() / "store";
    const std::vector<float> zero = std::vector<float>(kWidth, 0.0f);
};

TEST_F(VectorStore, HeldRowsTakeEachWriteInPlaceWithTiesInInsertionOrder) {
    // Equal distances everywhere: only the insertion order ranks them.
    table().append(batch({{"a", 1, "x", at(1)},
                          {"b", 1, "x", at(1)},
                          {"c", 2, "x", at(1)},
                          {"d", 2, "x", at(1)},
                          {"e", 3, "x", at(0.0625f)}}));
    auto t = table();
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"e", "a", "b", "c", "d"}));

    // Changed behind the store's back (no new generation): a search that read the table again
    // would see it, the held rows do not.
    db::Connection raw((folder / kStoreFileName).string());
    const std::vector<float> moved = at(9);
    raw.execute("UPDATE rows SET embedding = ? WHERE id = 'e'",
                db::Blob{{reinterpret_cast<const std::uint8_t *>(moved.data()),
                          moved.size() * sizeof(float)}});

    // Other connections of this process write: a delete in the middle, then new rows.
    Store::connect(folder).open_table("rows").delete_rows({{"video", {1}}});
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"e", "c", "d"}))
        << "a deleted row's place is taken without changing the order of the others";
    EXPECT_EQ(ids_of(nearest(t, zero, {{"video", {1}}})), std::vector<std::string>{});
    table().append(batch({{"f", 1, "y", at(1)}, {"g", 4, "y", at(0.25f)}}));
    table().delete_rows({{"video", {2}}});
    table().append(batch({{"h", 2, "x", at(1)}}));
    EXPECT_EQ(nearest(t, zero), (Hits{{"e", 0.0625f}, {"g", 0.25f}, {"f", 1.0f}, {"h", 1.0f}}));
    EXPECT_EQ(ids_of(nearest(t, zero, {{"kind", {"y"}}})), (std::vector<std::string>{"g", "f"}));
    EXPECT_EQ(ids_of(nearest(t, zero, {{"kind", {"x"}}}, 1)), std::vector<std::string>{"e"});

    // A rewritten table is read again.
    auto store = Store::connect(folder);
    store.drop_table("rows");
    store.ensure_table(spec()).append(batch({{"z", 1, "x", at(4)}}));
    EXPECT_EQ(nearest(t, zero), (Hits{{"z", 4.0f}}));
}

// Something other than the store's folder or file where they belong is an error naming the store,
// at once: never an empty store, never a wait on a FIFO.
TEST_F(VectorStore, AStoreThatIsNotAFolderAndAFileIsNamed) {
    const fs::path file = folder / kStoreFileName;
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *why;
    };
    const std::vector<Case> cases = {
        {"a FIFO at the folder", [&] { ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0); },
         "it is not a folder"},
        {"a file at the folder", [&] { test::write_file(folder, "x"); }, "it is not a folder"},
        {"a FIFO at the file",
         [&] {
             fs::create_directories(folder);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         "vectors.sqlite3 is not a regular file"},
        {"a device at the file",
         [&] {
             fs::create_directories(folder);
             fs::create_symlink("/dev/zero", file);
         },
         "vectors.sqlite3 is not a regular file"},
        {"a folder at the file", [&] { fs::create_directories(file); },
         "vectors.sqlite3 is not a regular file"},
    };
    // A link to a missing folder or file (a disk not mounted): the target is named, and nothing
    // is made there.
    const fs::path unmounted = folder.parent_path() / "unmounted";
    fs::create_directories(unmounted);
    const std::vector<Case> links = {
        {"a link to nothing at the folder",
         [&] { fs::create_symlink(unmounted / "memory_lancedb", folder); }, nullptr},
        {"a link to nothing at the file",
         [&] {
             fs::create_directories(folder);
             fs::create_symlink(unmounted / kStoreFileName, file);
         },
         nullptr},
    };
    const std::string named = "Vector store " + folder.string() + " cannot be read: ";
    for (const auto &c : cases) {
        fs::remove_all(folder);
        c.make();
        for (bool create : {false, true}) {
            try {
                if (create)
                    Store::connect(folder);
                else
                    Store::open_existing(folder);
                ADD_FAILURE() << c.what << ": no error";
            } catch (const Error &e) {
                EXPECT_EQ(e.what(), named + c.why) << c.what;
            }
        }
    }
    for (const auto &c : links) {
        fs::remove_all(folder);
        c.make();
        const fs::path at = fs::is_symlink(folder) ? folder : file;
        const std::string why =
            at.string() + " is a link to " + fs::read_symlink(at).string() + ", which is not there";
        for (bool create : {false, true}) {
            const std::string e = test::error_of([&] {
                if (create)
                    Store::connect(folder);
                else
                    Store::open_existing(folder);
            });
            EXPECT_EQ(e, named + why) << c.what;
        }
        EXPECT_TRUE(fs::is_empty(unmounted)) << c.what;
    }
    fs::remove_all(folder);
    EXPECT_FALSE(Store::open_existing(folder)) << "nothing there is no store yet";
}

TEST_F(VectorStore, ReplaceRowsIsOneTransaction) {
    table().append(
        batch({{"old1", 1, "x", at(1)}, {"old2", 1, "y", at(2)}, {"keep", 2, "x", at(3)}}));
    auto t = table();
    ASSERT_EQ(nearest(t, zero).size(), 3u);
    db::Connection raw((folder / kStoreFileName).string());
    raw.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON rows WHEN NEW.id = 'bad' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(
        t.replace_rows({{"video", {1}}}, batch({{"new", 1, "x", at(0)}, {"bad", 1, "x", at(0)}})),
        std::exception);
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"old1", "old2", "keep"}));
    EXPECT_EQ(t.count(), 3);

    t.replace_rows({{"video", {1}}, {"kind", {"x"}}}, batch({{"new", 1, "x", at(0)}}));
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"new", "old2", "keep"}));
}

TEST_F(VectorStore, AnotherProcessWriteIsSeen) {
    table().append(batch({{"a", 1, "x", at(1)}, {"b", 2, "x", at(2)}}));
    auto t = table();
    ASSERT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"a", "b"}));
    in_another_process({"delete video 1, append c"});
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"c", "b"}));
    // And this process's next write still lands on rows read after the other's.
    table().append(batch({{"d", 1, "x", at(0.25f)}}));
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"d", "c", "b"}));
    // A write here right after another process's, with no search between: the held rows are of
    // the generation before the other's write and must not take this one in place.
    in_another_process({"append e"});
    table().append(batch({{"f", 1, "x", at(0.05f)}}));
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"f", "e", "d", "c", "b"}));
}

// A process holding nothing maps the flat copy that a full read left beside the store, and only
// while it is exactly the store's current state: an older generation, another store's copy, a
// damaged or cut one, or no regular file there sends the search to the store, which writes the
// copy again.
TEST_F(VectorStore, FlatCopyAnswersOnlyForTheStoreStateItWasMadeFrom) {
    table().append(batch({{"a", 1, "x", at(1)}, {"b", 2, "y", at(2)}, {"c", 2, "x", at(3)}}));
    auto t = table();
    nearest(t, zero); // a full read, which writes the copy
    const fs::path copy = flat_copy_path(folder, "rows");
    const std::string good = test::read_file(copy);
    ASSERT_FALSE(good.empty());

    // Changed behind the store's back (no new generation): the copy does not show it.
    db::Connection raw((folder / kStoreFileName).string());
    const std::vector<float> moved = at(0.5f);
    raw.execute("UPDATE rows SET embedding = ? WHERE id = 'c'",
                db::Blob{{reinterpret_cast<const std::uint8_t *>(moved.data()),
                          moved.size() * sizeof(float)}});
    clear_cache();
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"a", "b", "c"}))
        << "the copy answers";
    EXPECT_EQ(ids_of(nearest(t, zero, {{"kind", {"x"}}})), (std::vector<std::string>{"a", "c"}));

    // The same rows in another store, so its copy differs from ours only in the store's id.
    const fs::path other = root.path() / "other";
    Store::connect(other).ensure_table(spec()).append(
        batch({{"a", 1, "x", at(1)}, {"b", 2, "y", at(2)}, {"c", 2, "x", at(3)}}));
    auto other_table = Store::connect(other).open_table("rows");
    nearest(other_table, zero);
    const std::string foreign = test::read_file(flat_copy_path(other, "rows"));
    ASSERT_EQ(foreign.size(), good.size());

    auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
        return bytes;
    };
    const std::vector<std::pair<std::string, std::function<void()>>> spoiled = {
        {"a byte of a vector", [&] { test::write_file(copy, flipped(good.size() / 2)); }},
        {"a byte of the header", [&] { test::write_file(copy, flipped(40)); }},
        {"cut short", [&] { test::write_file(copy, good.substr(0, good.size() - 8)); }},
        {"another store's", [&] { test::write_file(copy, foreign); }},
        {"a FIFO",
         [&] {
             fs::remove(copy);
             ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
         }},
        {"a folder", [&] {
             fs::remove(copy);
             fs::create_directory(copy);
         }}};
    for (const auto &[what, spoil] : spoiled) {
        fs::remove_all(copy);
        spoil();
        clear_cache();
        EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"c", "a", "b"})) << what;
        if (fs::is_regular_file(copy))
            EXPECT_NE(test::read_file(copy), good) << what << ": written again from the store";
    }

    // A copy of an older generation without the pieces that lead from it to the current one
    // never answers, even with as many rows as the table now.
    clear_cache();
    table().replace_rows({{"kind", {"y"}}}, batch({{"d", 3, "y", at(4)}}));
    fs::remove_all(copy);
    test::write_file(copy, good);
    EXPECT_EQ(ids_of(nearest(t, zero)), (std::vector<std::string>{"c", "a", "d"}));
}

// A write of any process, whether it held the table or not, appends its change to the flat copy
// (the file is never written again), and the next process answers from the copy what the store
// holds.
TEST_F(VectorStore, AWriteOfAnyProcessKeepsTheFlatCopyCurrent) {
    table().append(batch({{"a", 1, "x", at(1)}, {"b", 2, "y", at(2)}, {"c", 2, "x", at(3)}}));
    {
        auto t = table();
        nearest(t, zero); // a full read, which writes the copy
    }
    const fs::path copy = flat_copy_path(folder, "rows");
    const std::vector<float> moved = at(9);
    for (const bool held : {true, false}) {
        clear_cache(); // the child holds what it reads itself
        const std::string round = held ? "held" : "not held";
        const std::string n = held ? "1" : "2";
        struct stat before {};
        ASSERT_EQ(::stat(copy.c_str(), &before), 0) << round;
        in_another_process({held ? "held write" : "write", n});
        std::set<std::string> files; // beside the store's own
        for (const auto &e : fs::directory_iterator(folder))
            if (const auto name = e.path().filename().string(); !name.starts_with(kStoreFileName))
                files.insert(name);
        EXPECT_EQ(files, std::set<std::string>{"rows.flat"}) << round;
        struct stat after {};
        ASSERT_EQ(::stat(copy.c_str(), &after), 0) << round;
        EXPECT_EQ(after.st_ino, before.st_ino) << round << ": appended to, not written again";
        EXPECT_GT(after.st_size, before.st_size) << round;
        // Changed behind the store's back: only a read of the store shows it.
        db::Connection raw((folder / kStoreFileName).string());
        raw.execute("UPDATE rows SET embedding = ? WHERE id = ?",
                    db::Blob{{reinterpret_cast<const std::uint8_t *>(moved.data()),
                              moved.size() * sizeof(float)}},
                    "d" + n);
        clear_cache();
        auto t = table();
        EXPECT_EQ(nearest(t, zero), (Hits{{"d" + n, 0.25f}, {"a", 1.0f}, {"e" + n, 4.0f}}))
            << round << ": the copy answers, with the other process's writes";
        EXPECT_EQ(ids_of(nearest(t, zero, {{"kind", {"y"}}})), std::vector<std::string>{"e" + n});
        // This round's rows out again, through the store, for the next round.
        table().delete_rows({{"video", {2, 3}}});
        table().append(batch({{"b", 2, "y", at(2)}, {"c", 2, "x", at(3)}}));
    }
}

// A table large enough to be scanned by several threads ranks as one scan would: ties across the
// parts' borders go by insertion order.
TEST_F(VectorStore, ASplitScanRanksAsOneScan) {
    std::vector<Row> rows;
    for (int i = 0; i < 100'000; ++i)
        rows.push_back({"r" + std::to_string(i), 1, "x", at(static_cast<float>((i * 7919) % 13))});
    table().append(batch(rows));
    auto t = table();
    std::vector<std::string> expected;
    for (int d = 0; expected.size() < 30; ++d)
        for (int i = 0; i < 100'000 && expected.size() < 30; ++i)
            if ((i * 7919) % 13 == d)
                expected.push_back("r" + std::to_string(i));
    EXPECT_EQ(ids_of(nearest(t, zero, {}, 30)), expected);
}

// The filtered answer, whether it comes from held rows changed in place or from the file through
// an index, is the unfiltered ranking restricted to the filter.
TEST_F(VectorStore, FilteredSearchIsTheUnfilteredRankingRestricted) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> coarse(0, 3); // small integers: exact distances, many ties
    std::vector<Row> rows;
    for (int i = 0; i < 400; ++i) {
        Row r{"r" + std::to_string(i), 1 + i / 50, i % 3 == 0 ? "note" : "line", {}};
        for (std::size_t k = 0; k < kWidth; ++k)
            r.vector.push_back(static_cast<float>(coarse(rng)));
        rows.push_back(std::move(r));
    }
    table().append(batch(rows));
    auto t = table();
    const std::vector<float> query{1, 2, 1, 2};
    nearest(t, query); // held from here on; the delete below changes it in place
    table().delete_rows({{"video", {3, 6}}, {"kind", {"note"}}});
    std::erase_if(rows,
                  [](const Row &r) { return (r.video == 3 || r.video == 6) && r.kind == "note"; });

    auto expected = [&](const Filter &filter, std::size_t limit) {
        Hits out;
        for (const auto &r : rows) {
            bool pass = true;
            for (const auto &c : filter) {
                bool any = false;
                for (const auto &v : c.any_of)
                    any |= c.column == "video" ? v == Value{r.video} : v == Value{r.kind};
                pass &= any;
            }
            float d = 0;
            for (std::size_t k = 0; k < kWidth; ++k)
                d += (r.vector[k] - query[k]) * (r.vector[k] - query[k]);
            if (pass)
                out.emplace_back(r.id, d);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const auto &a, const auto &b) { return a.second < b.second; });
        if (out.size() > limit)
            out.resize(limit);
        return out;
    };
    const std::vector<Filter> filters = {
        {},
        {{"video", {5}}},
        {{"video", {2, 6}}, {"kind", {"note"}}},
        {{"kind", {"line"}}},
        {{"kind", {"note", "line"}}, {"video", {3}}},
        {{"video", {99}}},
        {{"video", {std::string("5")}}}, // a value of the other kind matches nothing
        {{"kind", {}}},
    };
    for (const bool held : {true, false})
        for (const auto &filter : filters)
            for (const std::size_t limit : {std::size_t{7}, std::size_t{1000}}) {
                if (!held)
                    clear_cache();
                EXPECT_EQ(nearest(t, query, filter, limit), expected(filter, limit))
                    << (held ? "held" : "from the file") << ", limit " << limit;
            }
    EXPECT_EQ(test::error_of([&] {
                  nearest(t, query, {{"id", {std::string("r1")}}});
              }),
              "column 'id' of rows cannot be filtered");
}

// Whether the held rows are scanned beside the ranking or read from the file, a hybrid search
// answers exactly what its two halves answer one after the other.
TEST_F(VectorStore, AHybridSearchAnswersWhatItsTwoHalvesDo) {
    const TableSpec notes{"notes",
                          Schema{{{"id", ColumnType::Text},
                                  {"video", ColumnType::Int64},
                                  {"text", ColumnType::Text},
                                  {"embedding", ColumnType::Vector, kWidth}}},
                          {"video"},
                          "text"};
    const std::vector<std::string> words = {"harbour", "quiet", "dawn", "lighthouse", "walk"};
    auto write = [&](int first, int count) {
        std::vector<std::string> ids, texts;
        std::vector<std::int64_t> videos;
        Vectors vectors{kWidth, {}};
        for (int i = first; i < first + count; ++i) {
            ids.push_back("n" + std::to_string(i));
            videos.push_back(i % 4);
            texts.push_back(words[static_cast<std::size_t>(i) % words.size()] + " " +
                            words[static_cast<std::size_t>(i * 7) % words.size()]);
            vectors.append(at(static_cast<float>((i * 31) % 17)),
                           static_cast<std::size_t>(i - first));
        }
        Store::connect(folder).ensure_table(notes).replace_rows(
            {{"video", {first % 4}}}, Batch::make(notes.schema, {ids, videos, texts, vectors}));
    };
    write(0, 400);
    auto t = Store::connect(folder).open_table("notes");
    auto ids = [](const std::vector<Batch> &batches) {
        std::vector<std::string> out;
        for (const auto &b : batches)
            for (const auto &id : std::get<std::vector<std::string>>(*b.column("id")))
                out.push_back(id);
        return out;
    };
    for (const char *state : {"from the file", "held", "held, changed in place", "not held"}) {
        if (std::string_view(state) == "held, changed in place")
            write(1000, 50);
        if (std::string_view(state) == "not held")
            clear_cache();
        for (const Filter &filter : {Filter{}, Filter{{"video", {2}}}}) {
            const auto both = t.hybrid(zero, "quiet harbour", {"id"}, filter, 25, 15);
            EXPECT_FALSE(both.text_error);
            EXPECT_EQ(ids(both.nearest), ids(t.nearest(zero, {"id"}, filter, 25))) << state;
            EXPECT_EQ(ids(both.text), ids(t.full_text("quiet harbour", {"id"}, filter, 15)))
                << state;
            EXPECT_EQ(ids(both.text).size(), 15u) << state;
        }
        nearest(t, zero); // held from here on
    }
    // A table without a full-text index still answers the vector half.
    table().append(batch({{"a", 1, "x", at(1)}, {"b", 1, "x", at(0.5f)}}));
    auto rows = table();
    const auto both = rows.hybrid(zero, "quiet", {"id"}, {}, 10, 10);
    EXPECT_EQ(ids(both.nearest), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(both.text_error, "table 'rows' has no full-text index");
}

// The writers leave the copying of the log into the file to another thread; it still happens,
// so the log does not grow with every write.
TEST_F(VectorStore, TheLogIsCopiedIntoTheFileApartFromItsWriters) {
    const std::string pad(1000, 'p');
    for (int w = 0; w < 8; ++w) {
        std::vector<Row> rows;
        for (int i = 0; i < 2000; ++i)
            rows.push_back({pad + std::to_string(w * 2000 + i), w, "x", at(1)});
        table().append(batch(rows));
    }
    const fs::path file = folder / kStoreFileName;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::file_size(file) < 16'000'000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(fs::file_size(file), 16'000'000u) << "the rows reached the file";
    EXPECT_EQ(table().count(), 16'000);
}

TEST_F(VectorStore, ConcurrentWritersAndSearchersAgreeWithTheFile) {
    table().append(batch({{"seed", 0, "x", at(5)}}));
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                const std::int64_t video = 100 * (w + 1) + i;
                table().append(batch({{"w" + std::to_string(video), video, "x", at(1)}}));
                if (i % 3 == 0)
                    table().delete_rows({{"video", {video}}});
            }
        });
    for (int s = 0; s < 2; ++s)
        threads.emplace_back([&] {
            auto t = table();
            for (int i = 0; i < 40; ++i)
                nearest(t, zero, {}, 5);
        });
    for (auto &t : threads)
        t.join();
    auto t = table();
    const auto held = nearest(t, zero);
    clear_cache();
    EXPECT_EQ(held, nearest(t, zero));
    EXPECT_EQ(held.size(), 1u + 3 * 13);
}

} // namespace
} // namespace lumora::vector_db
