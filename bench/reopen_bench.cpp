// Re-opening an item with a subtitle file: 3,000 cues replaced in one transaction, after the
// check for the learner's work on the cues it replaces (edits, notes, cards, takes, dictations).
// The item is re-opened with two files in turn, so every re-open replaces every cue (one with the
// file the cues came from leaves them all in place).
//
// BM_ReopenRatio holds the re-open of a library with 30,000 cards (vocabulary and sentence cards
// of ten other items) against the same re-open in a library with no cards at all, alternating
// so that both sides see the same caches, and prints both (target: at most 2x). The check must
// look only at the item's own cues' cards, through an index, never at every card once per cue.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/database.hpp"
#include "library/videos.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/tracks.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

constexpr int kCues = 3'000;
constexpr int kOtherItems = 10;
constexpr int kVocabCards = 20'000;
constexpr int kSentenceCards = 10'000;

std::vector<db::subtitles::PlainCue> file_cues(const std::string &what) {
    std::vector<db::subtitles::PlainCue> cues;
    for (int i = 0; i < kCues; ++i)
        cues.push_back({i * 3.0, i * 3.0 + 2.5,
                        fmt::format("{} line {} of the lecture, with a few more words.", what, i)});
    return cues;
}

struct Library {
    fs::path dir;
    std::unique_ptr<db::Database> db;
    std::int64_t video = 0;

    explicit Library(bool cards) {
        std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db = std::make_unique<db::Database>(db::Database::open((dir / "library.db").string()));
        video = db::upsert_video(*db, "/media/lecture.mp4", "lecture").id;
        db::replace_subtitles(*db, video, file_cues("Lecture"));
        if (cards)
            add_cards();
    }
    // The cards sit on the cues of other items, as a learner's library holds them.
    void add_cards() {
        std::vector<std::int64_t> cue_ids;
        for (int k = 0; k < kOtherItems; ++k) {
            const auto other =
                db::upsert_video(*db, fmt::format("/media/other{}.mp4", k), "other").id;
            db::replace_subtitles(*db, other, file_cues(fmt::format("Other {}", k)));
            for (const auto &c : db::get_subtitles(*db, other))
                cue_ids.push_back(c.id);
        }
        auto conn = db->locked_conn();
        db::Transaction tx(*conn);
        auto vocab = conn->prepare(
            "INSERT INTO vocab_cards (card_id, media_id, subtitle_id, sentence, target_word, "
            "surface_form, target_start, target_end, start_ms, end_ms, created_at) "
            "SELECT ?1, video_id, id, text, ?2, ?2, 0, 4, 0, 1000, 1 FROM subtitles WHERE id = ?3");
        for (int i = 0; i < kVocabCards; ++i) {
            vocab.reset();
            vocab.bind_all(fmt::format("vc_{}", i), fmt::format("word{}", i),
                           cue_ids[static_cast<std::size_t>(i) % cue_ids.size()]);
            vocab.run();
        }
        auto sentence = conn->prepare(
            "INSERT INTO sentence_cards (card_id, video_id, subtitle_id, text, start_ms, end_ms, "
            "created_at) SELECT ?1, video_id, id, text, 0, 1000, 1 FROM subtitles WHERE id = ?2");
        for (int i = 0; i < kSentenceCards; ++i) {
            sentence.reset();
            sentence.bind_all(fmt::format("sc_{}", i),
                              cue_ids[static_cast<std::size_t>(i * 7) % cue_ids.size()]);
            sentence.run();
        }
        tx.commit();
    }
    // Each re-open starts from an empty write-ahead log, so a checkpoint never falls on one side
    // by chance of the log's fill.
    double reopen(const std::vector<db::subtitles::PlainCue> &cues) {
        db->locked_conn()->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(db::replace_subtitles_keeping_work(*db, video, cues));
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    ~Library() {
        db.reset();
        fs::remove_all(dir);
    }
};

void BM_ReopenRatio(benchmark::State &st) {
    Library with_cards(true), without(false);
    const auto first = file_cues("Lecture"), revised = file_cues("Revised");
    double beside = 0, bare = 0;
    bool turn = false;
    for (auto _ : st) {
        const auto &cues = (turn = !turn) ? revised : first;
        bare += without.reopen(cues);
        const double one = with_cards.reopen(cues);
        beside += one;
        st.SetIterationTime(one / 1000.0);
    }
    const auto n = static_cast<double>(st.iterations());
    st.counters["beside_cards_ms"] = beside / n;
    st.counters["no_cards_ms"] = bare / n;
    st.counters["ratio"] = beside / bare;
}
BENCHMARK(BM_ReopenRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
