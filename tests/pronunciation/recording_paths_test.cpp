// Only files inside the recordings folder are read back from a path the interface sends.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "pronunciation/recording_paths.hpp"
#include "support/test_support.hpp"

using namespace lumora;
namespace fs = std::filesystem;

// Only the last two path components are compared, so the test holds wherever the platform keeps
// its data folder.
TEST(RecordingPaths, RootIsInTheDataFolder) {
    test::TempHome home;
    EXPECT_EQ(recording_paths::recordings_root().filename(), "recordings");
    EXPECT_EQ(recording_paths::recordings_root().parent_path().filename(), "com.lumora");
}

TEST(RecordingPaths, EnsureWithin) {
    const test::TempDir base_tmp{"lumora-rec"};
    const std::filesystem::path &base = base_tmp.path();
    fs::path root = base / "recordings";
    fs::create_directories(root / "sub");
    // This sibling's name starts with the root's own name, so a plain text prefix check would
    // accept its files; the comparison has to go by whole path components.
    fs::create_directories(base / "recordings2");
    test::write_file(root / "take.wav", "x");
    test::write_file(root / "sub" / "deep.wav", "x");
    test::write_file(base / "secret.txt", "x");
    test::write_file(base / "recordings2" / "take.wav", "x");
    // The two links point in opposite directions: this one lies inside the root but leads out, the
    // next lies outside but leads in. Judging them by target and not by location is what the table
    // below expects.
    fs::create_symlink(base / "secret.txt", root / "link.wav");
    fs::create_symlink(root / "take.wav", base / "outside-link.wav");

    // The message repeats the path as it was asked for, with any ".." or link name left in, not
    // the resolved form.
    auto outside = [](const fs::path &p) {
        return p.string() + " is outside the app's recordings directory, so it will not be read.";
    };
    // The root itself is refused, since only something below it counts. A missing file and a
    // missing root each have their own message, and the missing root is reported even though the
    // candidate in that row exists.
    const struct {
        fs::path root;
        std::string candidate;
        std::string expected; // "" when accepted
    } cases[] = {
        {root, (root / "take.wav").string(), ""},
        {root, (root / "sub/../sub/deep.wav").string(), ""},
        // A link from elsewhere into the folder names a file inside it.
        {root, (base / "outside-link.wav").string(), ""},
        {root, (root / "../secret.txt").string(), outside(root / "../secret.txt")},
        {root, (root / "link.wav").string(), outside(root / "link.wav")},
        {root, (base / "recordings2/take.wav").string(), outside(base / "recordings2/take.wav")},
        {root, root.string(), outside(root)},
        {root, (root / "missing.wav").string(),
         "cannot read " + (root / "missing.wav").string() + ": No such file or directory"},
        {base / "nowhere", (root / "take.wav").string(),
         "recordings directory is unavailable (No such file or directory), refusing " +
             (root / "take.wav").string()},
    };
    // When nothing is thrown, got stays empty and matches the empty expectation of an accepted
    // row.
    for (const auto &c : cases) {
        std::string got;
        fs::path answered;
        try {
            answered = recording_paths::ensure_within(c.root, c.candidate);
        } catch (const Error &e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.candidate;
        // The returned path is checked for accepted rows only. After a refusal it is still empty,
        // and fs::canonical itself throws for missing.wav, which would end the test early.
        if (c.expected.empty())
            EXPECT_EQ(answered, fs::canonical(c.candidate)) << c.candidate;
    }
    fs::remove_all(base);
}
