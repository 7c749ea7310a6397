// The recording tracks kept in files: what goes in comes back and is archived as the same bytes
// as the samples themselves would be, whether the file could be made or not, and the file goes
// with the samples.
#include "voice/track.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "voice/recording.hpp"
#include "voice/voice_chat_state.hpp"

namespace lumora::voice_chat {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kB = kTrackBlockSamples;

std::vector<fs::path> track_folders() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(paths::cache_dir(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("lumora-voice-"))
            out.push_back(it->path());
    return out;
}

// An append: `n` samples of a tone, or `n` zeros.
struct Piece {
    std::size_t n;
    bool zeros = false;
};

TEST(VoiceTrack, GivesBackWhatWentInAndArchivesAsTheSamplesWould) {
    const std::vector<std::pair<const char *, std::vector<Piece>>> cases = {
        {"nothing", {}},
        {"a few samples", {{5}}},
        {"one short of a block, then one", {{kB - 1}, {1}}},
        {"one block exactly", {{kB}}},
        {"zeros across a block's end", {{kB - 3}, {10, true}, {4}}},
        {"one append of several blocks", {{3 * kB + 7}}},
        {"uneven pieces over blocks", {{100}, {kB + 50, true}, {2 * kB - 1}, {8000, true}, {1}}},
    };
    for (const bool file_fails : {false, true}) {
        for (const auto &[name, pieces] : cases) {
            SCOPED_TRACE(std::string(name) + (file_fails ? ", no cache folder" : ""));
            test::TempHome home;
            std::optional<test::ScopedEnv> no_cache;
            if (file_fails) { // a file where the cache folder should be
                test::write_file(home.path() / "not-a-folder", "x");
                no_cache.emplace("XDG_CACHE_HOME", (home.path() / "not-a-folder").string());
            }
            Track track("user");
            std::vector<float> expected;
            for (const auto &p : pieces) {
                std::vector<float> samples(p.n, 0.0f);
                if (!p.zeros)
                    for (std::size_t i = 0; i < p.n; ++i)
                        samples[i] =
                            std::sin(static_cast<float>(expected.size() + i) * 0.01f) * 0.7f;
                std::lock_guard lock(track.mu);
                if (p.zeros)
                    track.append_zeros(p.n);
                else
                    track.append(samples);
                expected.insert(expected.end(), samples.begin(), samples.end());
            }
            TrackSnapshot snap;
            {
                std::lock_guard lock(track.mu);
                ASSERT_EQ(track.size(), expected.size());
                snap = track.snapshot();
            }
            ASSERT_EQ(snap.all(), expected);
            EXPECT_EQ(track_folders().size(), !file_fails && expected.size() >= kB ? 1u : 0u);
            save_session_wav(expected, home.path() / "from_samples.wav");
            save_session_wav(snap, home.path() / "from_track.wav");
            EXPECT_EQ(test::read_file(home.path() / "from_track.wav"),
                      test::read_file(home.path() / "from_samples.wav"));
        }
    }
}

// A snapshot reads what the track held when it was taken, even once the track has been emptied
// and refilled; the folder goes when the last holder lets go.
TEST(VoiceTrack, ASnapshotOutlivesEmptyingAndTheFolderGoesWithTheLastHolder) {
    test::TempHome home;
    auto state = std::make_unique<VoiceChatState>();
    append_to_tracks(*state, TrackSide::User, std::vector<float>(kB, 0.5f));
    TrackSnapshot before;
    {
        std::lock_guard lock(state->user_track->mu);
        before = state->user_track->snapshot();
        state->user_track->clear();
        state->user_track->append(std::vector<float>(2 * kB, -0.25f));
    }
    EXPECT_EQ(track_folders().size(), 4u) << "user (old and new), ai and combined";
    auto all = before.all();
    ASSERT_EQ(all.size(), kB + kTrackGapSamples);
    EXPECT_EQ(all.front(), 0.5f);
    EXPECT_EQ(all.back(), 0.0f);
    before = {};
    EXPECT_EQ(track_folders().size(), 3u);
    state.reset();
    EXPECT_TRUE(track_folders().empty());
}

} // namespace
} // namespace lumora::voice_chat
