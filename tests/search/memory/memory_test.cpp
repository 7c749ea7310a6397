// The library memory: chunking, indexing a video with a deterministic embedder (events, the
// up-to-date test, batches, the lease, the failed write), study-note pieces, search filters and
// the Korean query translation against a loopback provider.
#include "search/memory/memory.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "db/sqlite.hpp"
#include "providers/config.hpp"
#include "search/memory/bookkeeping.hpp"
#include "search/memory/chunking.hpp"
#include "subtitles/cue_store.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/library_rows.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"

namespace lumora::memory {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::add_cue;
using test::add_video;
namespace fs = std::filesystem;

// Every text embeds to the same unit vector, so every row passes the search's distance gate.
// A hook runs before each passage batch (to hold or fail it); "ragged" answers vectors of two
// widths, which no store write accepts.
class CountingEmbedder final : public vector_db::Embedder {
  public:
    // The counter lets a test prove that a search was answered without embedding its query.
    std::vector<float> embed_query(const std::string &) override {
        ++queries;
        return {1, 0, 0, 0};
    }
    // The batch is counted in before the hook and out when the call ends, so a batch held in the
    // hook still counts as in flight. That makes max_in_flight a measure of real overlap between
    // worker threads.
    std::vector<std::vector<float>> embed_passages(const std::vector<std::string> &texts) override {
        const int now = ++in_flight;
        {
            // The lock ends with this block, before the hook runs. Held any longer, one waiting
            // batch would keep the others from entering and would block batch_count().
            std::lock_guard lock(mutex);
            max_in_flight = std::max(max_in_flight, now);
            batches.push_back(texts);
        }
        // Lowers the count in a destructor, so a hook that throws does not leave the batch counted
        // as in flight.
        struct Leave {
            std::atomic<int> &n;
            ~Leave() { --n; }
        } leave{in_flight};
        if (hook)
            hook(texts);
        std::vector<std::vector<float>> out;
        // Ragged output widens the odd positions: two texts answer widths 4 and 5. A batch of a
        // single text would still be uniform, so a test needs at least two chunks in a batch to
        // see the write refused.
        for (std::size_t i = 0; i < texts.size(); ++i)
            out.push_back(ragged && i % 2 ? std::vector<float>{1, 0, 0, 0, 0}
                                          : std::vector<float>{1, 0, 0, 0});
        return out;
    }
    std::size_t batch_count() {
        std::lock_guard lock(mutex);
        return batches.size();
    }
    // An empty optional means that the model is there; a text is the reason it is not, which the
    // commands pass on word for word.
    std::optional<std::string> missing_model() override {
        std::lock_guard lock(mutex);
        return missing;
    }

    // Guards batches, max_in_flight and missing, which worker threads touch during a run. The hook
    // is not guarded: tests replace it only between runs.
    std::mutex mutex;
    std::vector<std::vector<std::string>> batches;
    int max_in_flight = 0;
    std::atomic<int> in_flight{0}, queries{0};
    std::atomic<bool> ragged{false};
    std::function<void(const std::vector<std::string> &)> hook;
    std::optional<std::string> missing;
};

TEST(Chunking, WindowsOfThreeEveryTwoCuesEndWithTheLastCue) {
    // Row n - 1 lists the windows for n cues as the indexes of their first and last cue. With four
    // cues a second window at stride 2 would start at 2 and hold only two cues, so it starts at 1
    // and overlaps more instead of being shorter.
    const std::vector<std::vector<std::pair<int, int>>> expected = {
        {{0, 0}},
        {{0, 1}},
        {{0, 2}},
        {{0, 2}, {1, 3}},
        {{0, 2}, {2, 4}},
        {{0, 2}, {2, 4}, {3, 5}},
        {{0, 2}, {2, 4}, {4, 6}},
        {{0, 2}, {2, 4}, {4, 6}, {5, 7}},
    };
    const std::vector<std::string> texts = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (std::size_t n = 1; n <= 8; ++n) {
        // Ids start at 100 and times follow the index, so a chunk shows which cues it took: window
        // {2, 4} must have ids 102 to 104 and run from 2 to 4.5.
        std::vector<chunking::CueRef> cues;
        for (std::size_t i = 0; i < n; ++i)
            cues.push_back({texts[i], static_cast<std::int64_t>(100 + i), double(i), i + 0.5});
        const auto chunks = chunking::chunk_cues(cues, 3, 2);
        ASSERT_EQ(chunks.size(), expected[n - 1].size()) << n;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const auto [first, last] = expected[n - 1][k];
            EXPECT_EQ(chunks[k].first_cue_id, 100 + first) << n;
            EXPECT_EQ(chunks[k].cue_ids.back(), 100 + last) << n;
            EXPECT_EQ(chunks[k].start_time, first);
            EXPECT_EQ(chunks[k].end_time, last + 0.5);
        }
    }
    EXPECT_TRUE(chunking::chunk_cues({}, 3, 2).empty());
    const std::vector<chunking::CueRef> two = {{" x ", 1, 0, 1}, {"y", 2, 1, 2}};
    // Two chunks of one cue each are the proof; a stride left at 0 would never move past the first
    // cue.
    EXPECT_EQ(chunking::chunk_cues(two, 0, 0).size(), 2u) << "window and stride raised to 1";
    // The double space is the stored trailing space of " x " plus the one space that joins two
    // cues.
    EXPECT_EQ(chunking::chunk_cues(two, 3, 2).front().text, " x  y") << "texts kept as stored";
}

TEST(StudyNotes, PiecesOf800CharactersWithoutMarkup) {
    // Without its tags and the trailing space the note has 1000 + 1 + 699 + 1 = 1701 characters,
    // the line break included. It is cut into 800, 800 and 101. The second note has nothing left
    // after stripping and gives no row.
    const std::string note =
        "<h1>" + std::string(1000, 'a') + "</h1>\n" + std::string(699, 'b') + "\u00e9" + " ";
    const auto rows = build_study_note_records({{9, "Film", note}, {10, "Empty", "<p> </p>  "}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "snote_9_c0");
    EXPECT_EQ(rows[2].id, "snote_9_c2");
    EXPECT_EQ(rows[0].text, std::string(800, 'a'));
    EXPECT_EQ(rows[1].text, std::string(200, 'a') + "\n" + std::string(599, 'b'));
    EXPECT_EQ(rows[2].text, std::string(100, 'b') + "\u00e9") << "characters, not bytes";
    EXPECT_EQ(rows[1].source_type, "study_note");
    EXPECT_EQ(rows[1].source_id, 9);
    EXPECT_EQ(rows[1].video_title, "Film");
}

TEST(SearchFilters, SourceTypesAndVideoScope) {
    using Types = std::optional<std::vector<std::string>>;
    // Kinds are trimmed, compared by exact case and dropped when unknown, while duplicates stay.
    // When no known kind is left, as with "Study_Note", there is no filter at all, so the search
    // is not limited by kind rather than finding nothing.
    const std::pair<Types, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {Types({}), std::nullopt},
        {Types({" study_note "}), "source_type = 'study_note'"},
        {Types({"study_note", "subtitle_note"}), "source_type IN ('study_note', 'subtitle_note')"},
        {Types({"Study_Note"}), std::nullopt},
        {Types({"videos", "subtitle_memory", "subtitle_memory"}),
         "source_type IN ('subtitle_memory', 'subtitle_memory')"},
    };
    for (const auto &[types, text] : cases)
        EXPECT_EQ(build_source_type_filter(types), text);
    // The video scope is joined to a kind filter with AND, stands alone without one, and leaves
    // the filter text untouched when no video is given.
    EXPECT_EQ(scope_filter(std::nullopt, 42), "video_id = 42");
    EXPECT_EQ(scope_filter(build_source_type_filter(Types({"study_note"})), 42),
              "source_type = 'study_note' AND video_id = 42");
    EXPECT_EQ(scope_filter("x", std::nullopt), "x");
    EXPECT_EQ(scope_filter(std::nullopt, -3), "video_id = -3");
    // These are the two deletion scopes: one takes in all of a video's rows, the other only its
    // subtitle chunks, so that study notes stay.
    EXPECT_EQ(filter_text(delete_video_filter(7)), "video_id = 7");
    EXPECT_EQ(filter_text(subtitle_memory_filter(7)),
              "source_type = 'subtitle_memory' AND video_id = 7");
}

// The accepted texts include both ends of the syllable block, U+AC00 and U+D7A3, and of the Jamo
// block, U+1100 and U+11FF. The refused ones lie just outside: U+D7A4 follows the last syllable,
// and U+3129 and U+3190 lie on either side of the compatibility Jamo. Kanji do not count, and one
// Hangul character among Latin ones is enough.
TEST(Hangul, SyllablesJamoAndCompatibilityJamo) {
    for (const char *yes :
         {"\uac00", "\ud7a3", "\u1100", "\u11ff", "\u314b\u314b", "BTS \ub178\ub798"})
        EXPECT_TRUE(contains_hangul(yes)) << yes;
    for (const char *no : {"", "hello", "\u3129", "\u3190", "\u65e5\u672c", "\ud7a4"})
        EXPECT_FALSE(contains_hangul(no)) << no;
}

// Runs the memory commands on real stores in a temporary home, with only the embedder replaced.
// The tests compare two records of the same work, the vector rows and the bookkeeping ids, which
// must agree after a run, whether it succeeded or failed.
class MemoryIndex : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        auto state = std::make_shared<MemoryState>();
        state->db_path = (home_.path() / "memory_lancedb").string();
        // The state gets a bare pointer to the fixture's own embedder, so a test can change its
        // hook and flags between two commands and read its counters afterwards.
        state->embedder = &embedder_;
        state->translate_timeout = 1s;
        memory_ = &app_.app.states().manage(std::move(state));
    }
    // The "memory:progress" payloads so far, as "phase processed/total".
    std::vector<std::string> progress() {
        std::vector<std::string> out;
        for (const auto &[name, p] : app_.events.events())
            if (name == "memory:progress")
                out.push_back(fmt::format("{} {}/{}", p["phase"].get<std::string>(),
                                          p["processed"].get<int>(), p["total"].get<int>()));
        return out;
    }
    json index(std::int64_t video, const char *command = "memory_index_video") {
        return ok(command, {{"videoId", video}});
    }
    // Reads the ids from the vector store itself, one kind at a time, sorted as text so that they
    // compare directly with recorded().
    std::vector<std::string> vector_ids(const std::string &type = kSubtitleMemory) {
        std::vector<std::string> out;
        for (const auto &r : media_search::read_all_rows(memory_->db_path))
            if (r.source_type == type)
                out.push_back(r.id);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The bookkeeping side of the same question. It covers subtitle chunks; pieces of a study note
    // are not among these ids.
    std::vector<std::string> recorded(std::int64_t video) {
        const auto set = db::get_indexed_memory_ids_for_video(db(), video);
        std::vector<std::string> out(set.begin(), set.end());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Has no "error" key, so an equality check against it also proves that the command gave no
    // error text.
    static json result(int indexed, int skipped, int errors) {
        return {{"indexed", indexed}, {"skipped", skipped}, {"errors", errors}};
    }

    CountingEmbedder embedder_;
    MemoryState *memory_ = nullptr;
};

TEST_F(MemoryIndex, ChunksAreIndexedOnceAndRebuiltWhenCueIdsChange) {
    const auto v = add_video(db(), "Trip");
    // Holds only the ids of the five cues with text. Their windows are 0 to 2 and 2 to 4, and a
    // chunk's id is built from its first cue, hence ids[0] and ids[2] below.
    std::vector<std::int64_t> ids;
    for (const char *text : {"one", "  ", "two", "three", "", "four", "five"}) {
        const auto id = add_cue(db(), v, double(ids.size()), text);
        if (*text && std::string(text) != "  ")
            ids.push_back(id);
    }
    const json first = index(v);
    EXPECT_EQ(first.dump(), result(2, 0, 0).dump()) << "keys in order";
    EXPECT_EQ(progress(), (std::vector<std::string>{"indexing 0/2", "indexing 2/2", "done 2/2"}));
    const std::vector<std::string> expected = {fmt::format("smem_{}_c{}", v, ids[0]),
                                               fmt::format("smem_{}_c{}", v, ids[2])};
    EXPECT_EQ(vector_ids(), expected);
    EXPECT_EQ(recorded(v), expected);
    ASSERT_EQ(embedder_.batches.size(), 1u);
    EXPECT_EQ(embedder_.batches[0], (std::vector<std::string>{"one two three", "three four five"}))
        << "blank cues never start or join a chunk";

    // Unchanged: nothing embedded, one "done 0/0", every cue (blank ones too) skipped.
    EXPECT_EQ(index(v), result(0, 7, 0));
    EXPECT_EQ(progress().back(), "done 0/0");
    // Three events from the first run and one from this one: an unchanged video reports no
    // "indexing" phase. Note the units of the answer as well: indexed counts chunks, skipped
    // counts cues.
    EXPECT_EQ(progress().size(), 4u);
    EXPECT_EQ(embedder_.batch_count(), 1u);

    // New cue ids: rebuilt from scratch.
    db::delete_subtitles(db(), v);
    // The three fresh cues fill exactly one window, so a single chunk named after fresh[0]
    // replaces both old ones.
    std::vector<std::int64_t> fresh;
    for (const char *text : {"uno", "dos", "tres"})
        fresh.push_back(add_cue(db(), v, double(fresh.size()), text));
    EXPECT_EQ(index(v), result(1, 0, 0));
    EXPECT_EQ(vector_ids(), std::vector<std::string>{fmt::format("smem_{}_c{}", v, fresh[0])});
    EXPECT_EQ(recorded(v), vector_ids());

    // Only blank cues left: the old rows go, nothing is embedded.
    db::delete_subtitles(db(), v);
    add_cue(db(), v, 0, " ");
    EXPECT_EQ(index(v), result(0, 0, 0));
    EXPECT_EQ(progress().back(), "done 0/0");
    EXPECT_TRUE(vector_ids().empty());
    EXPECT_TRUE(recorded(v).empty());
    // One batch for the first run and one for the rebuild; the unchanged run and the blank one
    // added none.
    EXPECT_EQ(embedder_.batch_count(), 2u);
}

TEST_F(MemoryIndex, BatchesOf32FourInFlightReportInCompletionOrder) {
    const auto v = add_video(db(), "Long");
    // Windows start at 0, 2 and so on up to 138, which ends on the last cue, 140. That makes 70
    // chunks, sent as batches of 32, 32 and 6.
    for (int i = 0; i < 141; ++i)
        add_cue(db(), v, i, "line " + std::to_string(i));
    std::mutex m;
    std::condition_variable cv;
    bool short_done = false;
    int waiting = 0;
    embedder_.hook = [&](const std::vector<std::string> &texts) {
        std::unique_lock lock(m);
        // The size tells the batches apart: 32 texts is a long one, and the remaining 6 are the
        // short one. The waits are limited to ten seconds, so a wrong batch count fails the test
        // instead of hanging it.
        if (texts.size() == 32) {
            ++waiting;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return short_done; });
            // The other long batch needs this mutex to wake from its own wait, so it must be free
            // before the polling below starts.
            lock.unlock();
            // Released together with the short batch, a long one could still be reported first:
            // it returns only once the short batch's outcome is out.
            const auto until = std::chrono::steady_clock::now() + 10s;
            // The first event is "indexing 0/70", so a second one means that the short batch has
            // been reported.
            while (progress().size() < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
        } else {
            // The short batch answers first, once the two long ones are under way beside it.
            cv.wait_for(lock, 10s, [&] { return waiting == 2; });
            short_done = true;
            cv.notify_all();
        }
    };
    EXPECT_EQ(index(v), result(70, 0, 0));
    // The counts add up in order of completion: 6, then 6 + 32 = 38, then 70.
    EXPECT_EQ(progress(),
              (std::vector<std::string>{"indexing 0/70", "indexing 6/70", "indexing 38/70",
                                        "indexing 70/70", "done 70/70"}));
    // There are only three batches here, so the peak is 3, below the limit of four.
    EXPECT_EQ(embedder_.max_in_flight, 3);
    EXPECT_EQ(recorded(v).size(), 70u);
}

TEST_F(MemoryIndex, ASecondCallForTheSameVideoAnswersZeros) {
    const auto v = add_video(db(), "Twice");
    for (int i = 0; i < 5; ++i)
        add_cue(db(), v, i, "cue " + std::to_string(i));
    ok("memory_delete_video", {{"videoId", 999}}); // builds the registry before the threads
    // The first promise tells the test that the run is inside the embedder, the second lets it go
    // on. Five cues make two chunks and one batch, so the hook runs once per run; setting a
    // promise a second time would throw.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    embedder_.hook = [&, released](const std::vector<std::string> &) {
        entered.set_value();
        released.wait();
    };
    auto first = std::async(std::launch::async, [&] { return index(v); });
    // Without this wait the second call could come first and take the lease itself.
    entered.get_future().wait();
    // The calls return while the first run is still held, so a busy video is answered at once
    // rather than queued, for a plain index and a re-index alike.
    EXPECT_EQ(index(v), result(0, 0, 0));
    EXPECT_EQ(ok("memory_reindex_video", {{"videoId", v}}), result(0, 0, 0));
    release.set_value();
    EXPECT_EQ(first.get(), result(2, 0, 0));
    embedder_.hook = nullptr;
    // Five skipped cues show that the run really looked at the video; a lease still held would
    // have answered zeros.
    EXPECT_EQ(index(v), result(0, 5, 0)) << "the lease was released";
}

TEST_F(MemoryIndex, AFailedFinalWriteLeavesTheVideoToBeRebuilt) {
    const auto v = add_video(db(), "Fragile");
    for (int i = 0; i < 5; ++i)
        add_cue(db(), v, i, "cue " + std::to_string(i));
    // The two chunks share a batch and come back with widths 4 and 5. Embedding succeeds, so the
    // failure happens only at the store write, and both chunks count as errors.
    embedder_.ragged = true;
    const test::TempDir logs{"lumora-memlog"};
    logging::init({.log_dir = logs.path(), .console = nullptr});
    EXPECT_EQ(index(v), result(0, 0, 2));
    logging::shutdown();
    EXPECT_NE(test::read_file(logs.path() / logging::kLogFileName)
                  .find("memory: media_search write failed: "),
              std::string::npos);
    // Progress still ends with "done", so a listener is not left waiting after a failed write.
    EXPECT_EQ(progress().back(), "done 2/2");
    EXPECT_TRUE(recorded(v).empty()) << "no bookkeeping row without its vector row";

    embedder_.ragged = false;
    // With no bookkeeping rows recorded the video does not pass as up to date, so a plain index is
    // enough to repair it.
    EXPECT_EQ(index(v), result(2, 0, 0)) << "the next run rebuilds by itself";
    EXPECT_EQ(recorded(v), vector_ids());
}

TEST_F(MemoryIndex, AVideosRowsAreReplacedInOneTransaction) {
    const auto v = add_video(db(), "Whole", "<p>first note</p>");
    const auto other = add_video(db(), "Other");
    std::vector<std::int64_t> others;
    for (int i = 0; i < 5; ++i) {
        add_cue(db(), v, i, "cue " + std::to_string(i));
        others.push_back(add_cue(db(), other, i, "line " + std::to_string(i)));
    }
    // Five cues make two chunks, and the study note adds one piece.
    EXPECT_EQ(index(v), result(3, 0, 0));
    EXPECT_EQ(index(other), result(2, 0, 0));
    const auto before = media_search::read_all_rows(memory_->db_path);

    // New cue ids rebuild the video; the store refuses its last new chunk.
    db::delete_subtitles(db(), v);
    std::vector<std::int64_t> fresh;
    for (int i = 0; i < 5; ++i)
        fresh.push_back(add_cue(db(), v, i, "new cue " + std::to_string(i)));
    db::save_study_note(db(), v, "<p>second note</p>");
    // A second connection to the store file, used to plant a fault that the command meets in the
    // middle of its own write.
    db::Connection raw((fs::path(memory_->db_path) / vector_db::kStoreFileName).string());
    // Refuses the insert of one id only, the second new chunk, which starts at fresh[2]. The
    // deletes and the first chunk can go through before it, so there is something to roll back.
    raw.execute_batch(
        fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON media_search WHEN "
                    "NEW.id = 'smem_{}_c{}' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    v, fresh[2]));
    const auto recorded_before = recorded(v);
    // The two chunks and the note piece share the refused transaction, so all three count as
    // errors.
    EXPECT_EQ(index(v), result(0, 0, 3));
    EXPECT_EQ(media_search::read_all_rows(memory_->db_path), before)
        << "neither the deletes nor the rows written before the refused one stay";
    // The recorded ids name cues that no longer exist. That mismatch is what marks the video as
    // out of date for the next run.
    EXPECT_EQ(recorded(v), recorded_before) << "the old ids, so the next run rebuilds it";

    raw.execute_batch("DROP TRIGGER refuse");
    EXPECT_EQ(index(v), result(3, 0, 0));
    std::vector<std::string> want{
        fmt::format("smem_{}_c{}", other, others[0]), fmt::format("smem_{}_c{}", other, others[2]),
        fmt::format("smem_{}_c{}", v, fresh[0]), fmt::format("smem_{}_c{}", v, fresh[2])};
    // Ids sort as text, where "c10" comes before "c9", so the order of creation would not match
    // vector_ids().
    std::sort(want.begin(), want.end());
    EXPECT_EQ(vector_ids(), want);
    EXPECT_EQ(vector_ids(kStudyNote), std::vector<std::string>{fmt::format("snote_{}_c0", v)});
}

TEST_F(MemoryIndex, FailedBatchesCountAsErrorsAndTheRunGoesOn) {
    const auto v = add_video(db(), "Broken");
    for (int i = 0; i < 5; ++i)
        add_cue(db(), v, i, "cue " + std::to_string(i));
    embedder_.hook = [](const std::vector<std::string> &) { throw Error("model gone"); };
    // One throw fails the whole batch, so both of its chunks count as errors, and the exception's
    // text is passed on as "error".
    EXPECT_EQ(index(v),
              (json{{"indexed", 0}, {"skipped", 0}, {"errors", 2}, {"error", "model gone"}}));
    EXPECT_EQ(progress().back(), "done 2/2");
    EXPECT_FALSE(media_search::open_if_exists(memory_->db_path)) << "no write was attempted";
    // An unknown video fails the command itself, unlike an embedding failure, which is answered
    // with counts.
    const auto o = call("memory_index_video", json{{"videoId", 4242}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "Query returned no rows");
}

// The re-index deletes nothing before its new rows are written: while it embeds (where a kill
// would stop it) and after every batch failed, the video keeps its rows and the answer says why.
TEST_F(MemoryIndex, AReindexKeepsTheOldRowsUntilTheNewOnesAreWritten) {
    const auto v = add_video(db(), "Kept", "<p>a note</p>");
    for (int i = 0; i < 5; ++i)
        add_cue(db(), v, i, "cue " + std::to_string(i));
    EXPECT_EQ(index(v), result(3, 0, 0));
    const auto rows = media_search::read_all_rows(memory_->db_path);
    const auto ids = recorded(v);

    const auto batches = embedder_.batch_count();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // A re-index calls the hook for more than one batch, and a second set_value would throw, so
    // only the first call signals.
    std::once_flag once;
    embedder_.hook = [&, released](const std::vector<std::string> &) {
        std::call_once(once, [&] { entered.set_value(); });
        released.wait();
    };
    auto run = std::async(std::launch::async, [&] { return index(v, "memory_reindex_video"); });
    entered.get_future().wait();
    // The run is stopped inside its first batch here, so a delete made ahead of the embedding
    // would show up as missing rows.
    EXPECT_EQ(media_search::read_all_rows(memory_->db_path), rows) << "mid-way";
    EXPECT_EQ(recorded(v), ids) << "mid-way";
    // The shared future stays ready from now on, so later batches pass the hook without waiting.
    release.set_value();
    EXPECT_EQ(run.get(), result(3, 0, 0));
    // The subtitle chunks and the note piece are embedded in separate batches, hence two.
    EXPECT_EQ(embedder_.batch_count(), batches + 2) << "rebuilt, though current";

    const std::string why = "Failed to load embedding model.onnx: Protobuf parsing failed";
    embedder_.hook = [&](const std::vector<std::string> &) { throw Error(why); };
    // Both batches fail, so the two chunks and the note piece make three errors, and the model's
    // message reaches the caller unchanged.
    EXPECT_EQ(index(v, "memory_reindex_video"),
              (json{{"indexed", 0}, {"skipped", 0}, {"errors", 3}, {"error", why}}));
    EXPECT_EQ(media_search::read_all_rows(memory_->db_path), rows) << "a broken model";
    EXPECT_EQ(recorded(v), ids);
}

// A long video's rows are written while the rest of it is embedded, in one transaction: until
// it commits a reader sees the old rows, and a batch that fails or a row the store refuses after
// the writing began leaves the old rows and their bookkeeping as they were.
TEST_F(MemoryIndex, AVideoWrittenWhileItIsEmbeddedIsWholeOrUntouched) {
    const auto v = add_video(db(), "Long", "<p>a note</p>");
    std::vector<std::int64_t> cues;
    // Windows start at each even cue from 0 to 508, which is 255 of them, and a last one from 509
    // reaches the final cue, 511. The note piece brings the answer to 257, while the bookkeeping
    // holds 256.
    for (int i = 0; i < 512; ++i) // 256 chunks: eight batches, four in flight
        cues.push_back(add_cue(db(), v, i, "cue " + std::to_string(i)));
    EXPECT_EQ(index(v), result(257, 0, 0));
    const auto rows = media_search::read_all_rows(memory_->db_path);
    const auto ids = recorded(v);
    EXPECT_EQ(ids, vector_ids());
    EXPECT_EQ(ids.size(), 256u);

    // The sixth batch waits while the first ones are written; then it passes, or fails.
    for (const bool fail : {false, true}) {
        const auto now = media_search::read_all_rows(memory_->db_path);
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        std::atomic<int> calls{0};
        embedder_.hook = [&, released](const std::vector<std::string> &) {
            // Only the sixth batch to arrive is held, whichever worker brings it. The counter is
            // atomic because several batches run at the same time.
            if (++calls != 6)
                return;
            entered.set_value();
            released.wait();
            if (fail)
                throw Error("model gone");
        };
        auto run = std::async(std::launch::async, [&] { return index(v, "memory_reindex_video"); });
        entered.get_future().wait();
        // The finished batches are in the store's open transaction: its write lock is held.
        db::Connection probe((fs::path(memory_->db_path) / vector_db::kStoreFileName).string());
        // With no busy time-out a locked store is reported at once instead of being waited for.
        sqlite3_busy_timeout(probe.handle(), 0);
        bool writing = false;
        // BEGIN IMMEDIATE asks for the write lock straight away and fails while the run holds it.
        // When it succeeds, the rollback gives the lock back at once, so the probe does not stand
        // in the run's way. It tries up to 500 times, 10 ms apart, for about five seconds.
        for (int i = 0; i < 500 && !writing; ++i) {
            try {
                probe.execute_batch("BEGIN IMMEDIATE; ROLLBACK");
                std::this_thread::sleep_for(10ms);
            } catch (const db::SqliteError &) {
                writing = true;
            }
        }
        EXPECT_TRUE(writing) << "the rows were written while the rest was embedded";
        // A reader sees only committed rows, so the open transaction must not show here.
        EXPECT_EQ(media_search::read_all_rows(memory_->db_path), now) << "mid-way";
        EXPECT_EQ(recorded(v), ids) << "mid-way";
        release.set_value();
        const auto answer = run.get();
        // One failed batch of 32 undoes the whole subtitle transaction, so all 256 chunks count as
        // errors, not 32. The note is written apart from it and still succeeds.
        if (fail) {
            EXPECT_EQ(answer["indexed"], 1) << "the note only";
            EXPECT_EQ(answer["errors"], 256);
        } else {
            EXPECT_EQ(answer, result(257, 0, 0));
        }
        EXPECT_EQ(media_search::read_all_rows(memory_->db_path).size(), rows.size());
        // The cues did not change, so the rebuilt chunks have the same ids and this holds in both
        // rounds.
        EXPECT_EQ(recorded(v), ids);
        EXPECT_EQ(vector_ids(), ids);
    }

    // The store refuses a row of the last batch (the chunk from cue 508), after the first ones
    // were written.
    embedder_.hook = nullptr;
    db::Connection raw((fs::path(memory_->db_path) / vector_db::kStoreFileName).string());
    // The chunk from cue 508 is number 254 counting from 0, and 254 / 32 = 7 puts it in the last
    // of the eight batches. By then earlier rows have been written in the open transaction.
    raw.execute_batch(
        fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON media_search WHEN "
                    "NEW.id = 'smem_{}_c{}' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    v, cues[508]));
    const auto before = media_search::read_all_rows(memory_->db_path);
    // Unlike the failed batch above, a refused row leaves the note unwritten as well: nothing
    // counts as indexed and the store equals the snapshot.
    EXPECT_EQ(index(v, "memory_reindex_video")["indexed"], 0);
    EXPECT_EQ(media_search::read_all_rows(memory_->db_path), before);
    EXPECT_EQ(recorded(v), ids);
}

TEST_F(MemoryIndex, StudyNotesAreReindexedEveryRunAndDeletedWithTheVideo) {
    // The 1700 characters give pieces of 800, 800 and 100; with the single chunk of the one cue
    // that makes 4.
    const auto v = add_video(db(), "Notes", "<p>" + std::string(1700, 'n') + "</p>");
    add_cue(db(), v, 0, "only line");
    EXPECT_EQ(ok("memory_reindex_video", {{"videoId", v}}), result(4, 0, 0));
    const auto note_ids = vector_ids(kStudyNote);
    EXPECT_EQ(note_ids.size(), 3u);
    EXPECT_EQ(note_ids[0], fmt::format("snote_{}_c0", v));

    db::save_study_note(db(), v, "<p></p>");
    // The cue is unchanged and counts as skipped, yet the note is still processed: the up-to-date
    // test covers the subtitles only. An empty note replaces its old pieces with nothing.
    EXPECT_EQ(index(v), result(0, 1, 0));
    EXPECT_TRUE(vector_ids(kStudyNote).empty()) << "the old pieces were deleted";

    // Deleting clears the vector rows of both kinds and the bookkeeping together; ids left on
    // either side would make the two disagree.
    EXPECT_EQ(ok("memory_delete_video", {{"videoId", v}}), nullptr);
    EXPECT_TRUE(media_search::read_all_rows(memory_->db_path).empty());
    EXPECT_TRUE(recorded(v).empty());
}

TEST_F(MemoryIndex, SearchAnswersCamelCaseHitsTopKAndFilters) {
    EXPECT_EQ(ok("memory_search", {{"query", "anything"}}), json::array()) << "nothing indexed";
    // With no store yet the search answers before it embeds the query.
    EXPECT_EQ(embedder_.queries.load(), 0);
    const auto v = add_video(db(), "Film", "<p>a study note</p>");
    // Twenty cues give ten chunks, and the note adds an eleventh row. The limits of 5 and 8 below
    // therefore really cut the result.
    for (int i = 0; i < 20; ++i)
        add_cue(db(), v, i, "cue " + std::to_string(i));
    index(v);
    // A null topK is accepted and gives five hits.
    const auto hits = ok("memory_search", {{"query", "cue"}, {"topK", nullptr}});
    ASSERT_EQ(hits.size(), 5u);
    const auto raw = call("memory_search", json{{"query", "cue"}});
    std::vector<std::string> keys;
    for (auto it = raw.value[0].begin(); it != raw.value[0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sourceType", "videoId", "videoTitle",
                                              "startTime", "endTime", "text", "score"}));
    // A score is a 32-bit distance: it answers as its shortest text, which reads back as it.
    for (const auto &hit : hits) {
        // A float nearest to 0.1 widened to double would print as 0.10000000149011612. Going back
        // to float and printing its shortest form gives "0.1", which is the text the answer must
        // have.
        const double score = hit["score"].get<double>();
        std::string shortest = fmt::format("{}", static_cast<float>(score));
        if (shortest.find_first_of(".e") == std::string::npos)
            shortest += ".0"; // as JSON writes a whole real
        EXPECT_EQ(hit["score"].dump(), shortest);
    }
    EXPECT_EQ(ok("memory_search", {{"query", "cue"}, {"topK", 8}}).size(), 8u);
    const auto notes =
        ok("memory_search", {{"query", "note"}, {"sourceTypes", {" study_note "}}, {"videoId", v}});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["sourceType"], "study_note");
    EXPECT_EQ(notes[0]["videoTitle"], "Film");
    // The scope is applied even when it matches nothing: a video without rows gives an empty list,
    // not hits from other videos.
    EXPECT_EQ(ok("memory_search", {{"query", "cue"}, {"videoId", v + 1}}), json::array());
    EXPECT_EQ(ok("memory_search", {{"query", "cue"}, {"topK", 0}}), json::array());

    const auto coach =
        search_library(memory_, "cue", {"subtitle_memory", "subtitle_note", "study_note"}, 8);
    EXPECT_EQ(coach.size(), 8u);
    EXPECT_EQ(coach[0].video_id, v);
    // Without a memory state there is nothing to search, and the helper answers an empty list
    // instead of failing.
    EXPECT_TRUE(search_library(nullptr, "cue", {}, 8).empty());
}

TEST_F(MemoryIndex, AStoreThatCannotBeReadIsAnErrorNotAnEmptyAnswer) {
    // Puts a named pipe where the store's folder belongs. A path that does not exist means nothing
    // is indexed and gives an empty list, but something there that is not a folder must be
    // reported.
    ASSERT_EQ(::mkfifo(memory_->db_path.c_str(), 0600), 0);
    const auto o = call("memory_search", json{{"query", "anything"}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "Vector store " + memory_->db_path + " cannot be read: it is not a folder");
}

// Without an embedding model the memory says so everywhere, and touches nothing it holds.
TEST_F(MemoryIndex, AMissingEmbeddingModelIsNamedAndNothingIsTouched) {
    const auto v = add_video(db(), "Trip");
    for (const char *text : {"one", "two", "three", "four", "five"})
        add_cue(db(), v, 0, text);
    index(v);
    const auto before = vector_ids();
    ASSERT_EQ(before.size(), 2u);
    const std::string why = "No embedding model is installed (test)";
    {
        // The embedder reads this field under the same mutex, so it is also set under it.
        std::lock_guard lock(embedder_.mutex);
        embedder_.missing = why;
    }
    for (const char *command : {"memory_index_video", "memory_reindex_video"}) {
        // The video is current, so a plain index would normally answer five skipped cues. The two
        // errors, one for each chunk, show that the missing model is noticed before the up-to-date
        // test can answer.
        EXPECT_EQ(index(v, command),
                  (json{{"indexed", 0}, {"skipped", 0}, {"errors", 2}, {"error", why}}))
            << command;
        EXPECT_EQ(vector_ids(), before) << command << ": rows of the earlier model stay";
        EXPECT_EQ(recorded(v), before) << command;
    }
    std::size_t told = 0;
    for (const auto &[name, p] : app_.events.events())
        if (name == kModelMissingEvent) {
            EXPECT_EQ(p, (json{{"videoId", v}, {"message", why}}));
            ++told;
        }
    // One event for each of the two commands, carrying the video and the reason.
    EXPECT_EQ(told, 2u);
    // The single batch is from the first index, so neither command called the embedder for
    // passages.
    EXPECT_EQ(embedder_.batch_count(), 1u);
    for (const char *command : {"memory_search", "memory_health"}) {
        auto o = call(command, command == std::string("memory_search") ? json{{"query", "one"}}
                                                                       : json::object());
        EXPECT_FALSE(o.ok) << command;
        EXPECT_EQ(o.value, why) << command;
    }
    // Gives the embedder's reason as it stands. Without a memory state there is no reason to give,
    // so the answer is empty.
    EXPECT_EQ(semantic_search_unavailable(memory_), why);
    EXPECT_EQ(semantic_search_unavailable(nullptr), std::nullopt);
}

// The keyword stand-in: the whole query first, else its words; only the requested kinds, each
// line once, with its video's title and time.
TEST_F(MemoryIndex, KeywordSearchStandsInForTheLibrary) {
    const auto v = add_video(db(), "Trip", "<p>Coffee notes</p>");
    add_cue(db(), v, 61, "We drank coffee at the station.");
    add_cue(db(), v, 75, "The train was late.");
    const std::vector<std::string> all{kSubtitleMemory, kSubtitleNote, kStudyNote};
    // Matching ignores case. Searching by words would also find the coffee line through "the
    // station", so a single hit shows that the words are not tried once the whole query matches.
    const auto whole = keyword_library_search(db(), "the train", all, 8);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].source_type, kSubtitleMemory);
    EXPECT_EQ(whole[0].video_title, "Trip");
    EXPECT_EQ(whole[0].start_time, 75);
    EXPECT_NE(whole[0].text.find("The train was late."), std::string::npos) << whole[0].text;
    // No line holds the whole question: its words find the line and the study note.
    const auto words = keyword_library_search(db(), "where did we have coffee?", all, 8);
    // "coffee" is in the cue and in the note, while the train line has none of the words. Subtitle
    // hits come before study notes.
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].source_type, kSubtitleMemory);
    EXPECT_EQ(words[1].source_type, kStudyNote);
    EXPECT_EQ(keyword_library_search(db(), "coffee", {kStudyNote}, 8).size(), 1u);
    // The limit holds across the kinds together: both the cue and the note match, but one hit is
    // returned.
    EXPECT_EQ(keyword_library_search(db(), "coffee", all, 1).size(), 1u);
    EXPECT_TRUE(keyword_library_search(db(), "bicycle", all, 8).empty());
}

class Translation : public ::testing::Test {
  protected:
    // Makes OpenAI the active provider but stores no key, so a test that expects an answer must
    // call with_key() first. Logging goes to a file because the fallbacks show their cause only
    // there.
    void SetUp() override {
        llm_provider::config::ActiveSelection s;
        s.provider = "openai";
        s.model_id = "gpt-4o";
        llm_provider::config::save_active_selection(s);
        logging::init({.log_dir = logs_.path(), .console = nullptr});
    }
    void TearDown() override { logging::shutdown(); }
    void with_key() { llm_provider::config::set_provider_key("provider_key_openai", "sk-test"); }
    // Closes the log before reading it and opens it again, so a test can check the text and go on
    // logging.
    std::string log_text() {
        logging::shutdown();
        auto text = test::read_file(logs_.path() / logging::kLogFileName);
        logging::init({.log_dir = logs_.path(), .console = nullptr});
        return text;
    }

    test::TempHome home_;
    test::TempDir logs_{"lumora-translog"};
    test::MemoryKeychain keychain_;
    test::FakeLlmServer vendor_;
    // Must stay below vendor_, whose address it takes when it is built. Members are destroyed in
    // reverse order, so the redirection object also goes before the server.
    test::ScopedBaseUrl openai_{llm_provider::Provider::OpenAi, vendor_.base_url()};
};

TEST_F(Translation, OnlyHangulIsSentAndTheAnswerIsUsedAsWritten) {
    EXPECT_EQ(translate_query_if_korean("ordering coffee"), "ordering coffee");
    EXPECT_EQ(vendor_.count(), 0u) << "no provider needed without Hangul";
    with_key();
    vendor_.push(test::llm_reply::openai_text(" lol \n"));
    // The query is made of compatibility Jamo only, with no full syllable, and still counts as
    // Korean. The answer loses its surrounding blanks and line break.
    EXPECT_EQ(translate_query_if_korean("\u314b\u314b\u314b"), "lol");
    const auto body = vendor_.body(0);
    EXPECT_EQ(body["messages"][0]["content"], kTranslatePrompt);
    // Pins the prompt's length in bytes, so an edit to its wording that changes the length must be
    // made here as well.
    EXPECT_EQ(std::string(kTranslatePrompt).size(), 149u);
    EXPECT_EQ(body["messages"][1]["content"], "\u314b\u314b\u314b");
    vendor_.push(test::llm_reply::openai_text("\"BTS song\""));
    EXPECT_EQ(translate_query_if_korean("BTS \ub178\ub798"), "\"BTS song\"") << "quotes kept";
    // The whole mixed query is sent, Latin part included, not just its Hangul.
    EXPECT_EQ(vendor_.body(1)["messages"][1]["content"], "BTS \ub178\ub798");
}

TEST_F(Translation, FailuresFallBackToTheKoreanText) {
    const std::string query = "\ucee4\ud53c \uc8fc\ubb38";
    // No key is stored yet, so the translation fails and the query comes back unchanged; the
    // reason is found in the log only.
    EXPECT_EQ(translate_query_if_korean(query), query);
    EXPECT_NE(log_text().find("memory: KO->EN translation failed (No API key set for openai. Add "
                              "it in Settings \u2192 AI Providers.); using original query"),
              std::string::npos);
    with_key();
    // An answer of blanks is empty once trimmed. It must not replace the query, or the search
    // would run on nothing.
    vendor_.push(test::llm_reply::openai_text("  \n"));
    EXPECT_EQ(translate_query_if_korean(query), query);
    EXPECT_NE(log_text().find("memory: KO->EN translation empty; using original query"),
              std::string::npos);

    // A provider that never answers holds the search only until the time-out.
    test::LlmReply silent;
    silent.stall = test::LlmReply::Stall::BeforeHeaders;
    // No queued reply is left at this point, so the fallback answers the next request, and it
    // stalls before sending any headers.
    vendor_.set_fallback([silent](const test::SeenRequest &) { return silent; });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(translate_query_if_korean(query, 1s), query);
    // The bound is far above the one-second time-out, so a slow machine does not fail the test,
    // while a call that ignored the time-out would.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_NE(log_text().find("translation failed"), std::string::npos);
}

} // namespace
} // namespace lumora::memory
