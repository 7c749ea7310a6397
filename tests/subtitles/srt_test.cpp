#include "subtitles/srt.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/outside_files.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "support/test_support.hpp"

namespace lumora::srt {
namespace {
namespace fs = std::filesystem;
using commands::subtitles::decode_subtitle_bytes;

const std::string kTwoCues = "1\n00:00:01,000 --> 00:00:02,500\nHello\nthere\n\n"
                             "2\n00:00:03,000 --> 00:00:04,000\nBye\n";

std::string replace(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

std::string utf16(const std::string &ascii, bool little, bool mark) {
    std::string out;
    if (mark)
        out += little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char c : ascii) {
        if (little)
            out += c, out += '\0';
        else
            out += '\0', out += c;
    }
    return out;
}

TEST(SrtTime, Forms) {
    struct Case {
        const char *text;
        std::optional<double> want;
    };
    const Case cases[] = {
        {"00:00:01,000", 1.0},
        {"01:02:03,250", 3723.25},
        {"00:00:01,5", 1.005}, // the digits after the comma count milliseconds
        {"00:90:00,000", 5400.0},
        {"1.5:00:00,000", 5400.0},
        {"00:00:01.250", 1.25}, // a full stop before the milliseconds, as many writers put it
        {"1.5:00:00", std::nullopt},
        {"00:01,000", std::nullopt},
        {"00:00:00:01,000", std::nullopt},
        {" 00:00:01,000", std::nullopt},
        {"00:00:01,000 X:1", std::nullopt},
        {"00:00:01,", std::nullopt},
        {"00:aa:01,000", std::nullopt},
        // The conversion reads these words as numbers; a time never holds them.
        {"inf:00:00,000", std::nullopt},
        {"00:00:nan,000", std::nullopt},
        {"00:00:00,infinity", std::nullopt},
        {"00:00:00,1e999", std::nullopt},
    };
    for (const auto &c : cases) {
        auto got = parse_time(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got)
            EXPECT_NEAR(*got, *c.want, 1e-9) << c.text;
    }
}

TEST(SrtContent, LineEndsAllReadAlike) {
    auto lf = parse_content(kTwoCues);
    ASSERT_EQ(lf.size(), 2u);
    EXPECT_EQ(lf[0].start, 1.0);
    EXPECT_EQ(lf[0].end, 2.5);
    EXPECT_EQ(lf[0].text, "Hello\nthere");
    EXPECT_EQ(lf[1].text, "Bye");
    for (const char *end : {"\r\n", "\r"}) {
        auto other = parse_content(replace(kTwoCues, "\n", end));
        ASSERT_EQ(other.size(), 2u) << "line end " << (end[1] ? "CRLF" : "CR");
        EXPECT_EQ(other[0].text, "Hello\nthere");
        EXPECT_EQ(other[1].end, 4.0);
    }
}

// Each side of the arrow is trimmed before it is read, so extra padding keeps the cue.
TEST(SrtContent, SpacesAroundTheArrowAreTrimmed) {
    const auto got = parse_content("1\n00:00:01,000  -->  00:00:02,500\nA\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].start, 1.0);
    EXPECT_EQ(got[0].end, 2.5);
}

// Each shape a real file has reads the text it holds; nothing of the file is skipped.
TEST(SrtContent, ShapesRealFilesHaveAreRead) {
    const std::string good = "9\n00:00:09,000 --> 00:00:10,000\nKept\n";
    struct Case {
        const char *why;
        std::string block; // followed by `good`
        const char *text;
    };
    const Case cases[] = {
        {"full stop before ms", "1\n00:00:01.000 --> 00:00:02.500\nA\n\n", "A"},
        {"arrow without spaces", "1\n00:00:01,000-->00:00:02,500\nA\n\n", "A"},
        {"position coordinates",
         "1\n00:00:01,000 --> 00:00:02,500  X1:100 X2:600 Y1:50 Y2:90\nA\n\n", "A"},
        {"no index line", "00:00:01,000 --> 00:00:02,500\nA\nB\n\n", "A\nB"},
        {"blank lines inside the text", "1\n00:00:01,000 --> 00:00:02,500\nA\n\n \nB\nC\n\n",
         "A\nB\nC"},
        {"no blank line before the next cue", "1\n00:00:01,000 --> 00:00:02,500\nA\n", "A"},
        {"all at once", "00:00:01.000-->00:00:02.500 X1:1 X2:2\nA\n\nB\n\n", "A\nB"},
    };
    for (const auto &c : cases) {
        const auto got = read_content(c.block + good);
        ASSERT_EQ(got.entries.size(), 2u) << c.why;
        EXPECT_EQ(got.entries[0].text, c.text) << c.why;
        EXPECT_EQ(got.entries[0].start, 1.0) << c.why;
        EXPECT_EQ(got.entries[0].end, 2.5) << c.why;
        EXPECT_EQ(got.entries[1].text, "Kept") << c.why;
        EXPECT_EQ(got.skipped, 0u) << c.why;
    }
}

// A block that still cannot be read is skipped, counted, and takes no other cue's text with it.
TEST(SrtContent, MalformedBlocksAreSkippedAndCounted) {
    const std::string good = "9\n00:00:09,000 --> 00:00:10,000\nKept\n\n";
    struct Case {
        const char *why;
        std::string block;
    };
    const Case cases[] = {
        {"no hours", "1\n00:01,000 --> 00:02,000\nA\n\n"},
        {"a one-dash arrow", "1\n00:00:01,000 -> 00:00:02,000\nA\n\n"},
        {"no text", "1\n00:00:01,000 --> 00:00:02,000\n\n"},
        {"blank text", "1\n00:00:01,000 --> 00:00:02,000\n   \t\n\n"},
        {"text outside any cue", "Subtitles by Ann\n\n"},
    };
    for (const auto &c : cases) {
        auto got = read_content(c.block + good);
        ASSERT_EQ(got.entries.size(), 1u) << c.why;
        EXPECT_EQ(got.entries[0].text, "Kept") << c.why;
        EXPECT_EQ(got.skipped, 1u) << c.why;
    }
}

// A timing line mistyped after a blank line is a block of its own, skipped: neither it nor the
// text under it becomes text of the cue before.
TEST(SrtContent, AMistypedTimingIsNoTextOfTheCueBefore) {
    const std::string first = "1\n00:00:01,000 --> 00:00:02,000\nA\n\n";
    const std::string last = "\n\n3\n00:00:05,000 --> 00:00:06,000\nC\n";
    for (const char *timing : {"00:00:03,000 00:00:04,000", "00:00:03,000 \u2014 00:00:04,000",
                               "00:00:03,000 -- 00:00:04,000", "00:00:03,000"}) {
        for (const char *number : {"2\n", ""}) {
            const auto got = read_content(first + number + timing + "\nB" + last);
            ASSERT_EQ(got.entries.size(), 2u) << timing;
            EXPECT_EQ(got.entries[0].text, "A") << timing;
            EXPECT_EQ(got.entries[1].text, "C") << timing;
            EXPECT_EQ(got.skipped, 1u) << timing;
        }
    }
    // Text after a blank line inside a cue still belongs to it, times of day in it included,
    // even at the start of a line.
    for (const char *text : {"Meet at 10:30.\nor 12:00", "10:30.5 left on the clock"}) {
        const auto kept = read_content(first + text + last);
        ASSERT_EQ(kept.entries.size(), 2u) << text;
        EXPECT_EQ(kept.entries[0].text, "A\n" + std::string(text));
        EXPECT_EQ(kept.skipped, 0u) << text;
    }
}

// Text after the last cue's blank line, with no cue after it, is not taken into that cue: it is
// counted as text outside any cue.
TEST(SrtContent, TrailingTextIsKeptApartFromTheLastCue) {
    const auto got =
        read_content("1\n00:00:01,000 --> 00:00:02,000\nA\n\nSubtitles by Ann\nwww.example.org\n");
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].text, "A");
    EXPECT_EQ(got.skipped, 1u);
}

// A WebVTT file is refused whole, whatever its timings look like.
TEST(SrtContent, WebVttIsRefused) {
    for (const char *text :
         {"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n",
          "WEBVTT - made by a writer\r\n\r\nNOTE x\r\n\r\n00:01.000 --> 00:02.000\r\nHi\r\n",
          "\xEF\xBB\xBFWEBVTT\n\n00:01.000 --> 00:02.000 align:start\n<v Ann>Hi\n", "WEBVTT"}) {
        try {
            read_bytes(text);
            FAIL() << text;
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), kWebVttRefused) << text;
        }
    }
    EXPECT_THROW(read_bytes(utf16("WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n", true, true)), Error);
    // The word alone in a SubRip file's text is no signature.
    EXPECT_EQ(read_content("WEBVTTX\n\n" + kTwoCues).entries.size(), 2u);
}

TEST(SrtContent, BlankLinesDecideBlocks) {
    // A line of nothing but spaces or tabs separates blocks as an empty line does, whatever the
    // line ends.
    for (const char *blank : {"", " ", "\t", " \t  ", "\xC2\xA0"}) {
        for (const char *end : {"\n", "\r\n"}) {
            const std::string text = replace(std::string("1\n00:00:01,000 --> 00:00:02,000\nA\n") +
                                                 blank + "\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
                                             "\n", end);
            auto got = parse_content(text);
            ASSERT_EQ(got.size(), 2u) << "blank line \"" << blank << "\"";
            EXPECT_EQ(got[0].text, "A");
            EXPECT_EQ(got[1].text, "B");
            EXPECT_EQ(got[1].start, 3.0);
        }
    }

    // Many empty lines between blocks change nothing.
    auto spaced = parse_content(replace(kTwoCues, "\n\n", "\n\n \n\t\n\n"));
    ASSERT_EQ(spaced.size(), 2u);
    EXPECT_EQ(spaced[1].text, "Bye");

    EXPECT_TRUE(parse_content("").empty());
    // The cue number is never read; lines inside the text keep their inner white space.
    auto loose = parse_content("x\n00:00:05,000 --> 00:00:06,000\n  Back \n\tagain\n");
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(loose[0].start, 5.0);
    EXPECT_EQ(loose[0].text, "Back \n\tagain");
}

TEST(SrtContent, CuesWithImpossibleTimesAreDropped) {
    const std::string good = "9\n00:00:09,000 --> 00:00:10,000\nKept\n\n";
    const std::pair<const char *, const char *> cases[] = {
        {"start after end", "00:00:05,000 --> 00:00:01,000"},
        {"negative start", "-01:00:00,000 --> 00:00:02,000"},
        {"negative piece", "00:-1:00,000 --> 00:00:02,000"},
        {"sum overflows", "1e305:00:00,000 --> 1e305:00:00,000"},
        {"infinite end", "00:00:01,000 --> inf:00:00,000"},
        {"not a number", "nan:00:00,000 --> 00:00:02,000"},
        {"far end", "00:00:01,000 --> 1e300:00:00,000"},
        {"past 48 hours", "48:00:00,001 --> 48:00:01,000"},
    };
    for (const auto &[why, timing] : cases) {
        auto got = read_content(std::string("1\n") + timing + "\nA\n\n" + good);
        ASSERT_EQ(got.entries.size(), 1u) << why;
        EXPECT_EQ(got.entries[0].text, "Kept") << why;
        EXPECT_EQ(got.skipped, 1u) << why;
    }
    // A cue as long as nothing is a cue.
    auto instant = parse_content("1\n00:00:01,000 --> 00:00:01,000\nA\n");
    ASSERT_EQ(instant.size(), 1u);
}

TEST(SubtitleDecode, ByteOrderMarksAndEncodings) {
    struct Case {
        const char *why;
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"UTF-16LE mark only", "\xFF\xFE", ""},
        {"UTF-16LE odd tail",
         std::string("\xFF\xFE"
                     "A\0B",
                     5),
         "A"},
        {"UTF-16BE", std::string("\xFE\xFF\0A\0\xE9", 6), "A\xC3\xA9"},
        {"lone byte", "\xE9", "\xEF\xBF\xBD"},
        {"UTF-8 mark",
         "\xEF\xBB\xBF"
         "caf\xC3\xA9",
         "caf\xC3\xA9"},
        {"UTF-8 plain", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"UTF-8 invalid inside", "a\xC3(b", "a\xEF\xBF\xBD(b"},
        {"unpaired surrogate",
         std::string("\xFF\xFE\x00\xD8"
                     "A\0",
                     6),
         "\xEF\xBF\xBD"
         "A"},
        {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        {"UTF-32LE mark",
         std::string("\xFF\xFE\0\0"
                     "A\0\0\0",
                     8),
         "A"},
        {"UTF-32BE mark", std::string("\0\0\xFE\xFF\0\0\0A", 8), "A"},
        {"UTF-16LE no mark", utf16("1\n00:00:01", true, false), "1\n00:00:01"},
        {"UTF-16BE no mark", utf16("1\n00:00:01", false, false), "1\n00:00:01"},
        {"a mark later is kept", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode_subtitle_bytes(c.bytes), c.want) << c.why;
}

TEST(SrtFile, ReadsAnyUnicodeFileAndReportsReadErrors) {
    const test::TempDir dir_tmp{"lumora-srt"};
    const std::filesystem::path &dir = dir_tmp.path();
    const std::string with_crlf = replace(kTwoCues, "\n", "\r\n");
    const std::pair<const char *, std::string> files[] = {
        {"utf8.srt", kTwoCues},
        {"bom.srt", "\xEF\xBB\xBF" + kTwoCues},
        {"utf16le.srt", utf16(with_crlf, true, true)},
        {"utf16be-nomark.srt", utf16(kTwoCues, false, false)},
    };
    for (const auto &[name, bytes] : files) {
        test::write_file(dir / name, bytes);
        auto got = parse_srt(dir / name);
        ASSERT_EQ(got.size(), 2u) << name;
        EXPECT_EQ(got[0].text, "Hello\nthere") << name;
        EXPECT_EQ(got[1].start, 3.0) << name;
    }

    test::write_file(dir / "latin1.srt", "1\n00:00:01,000 --> 00:00:02,000\ncaf\xE9\n");
    try {
        parse_srt(dir / "latin1.srt");
        FAIL() << "expected an error";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), kNotUnicodeText);
    }
    try {
        parse_srt(dir / "missing.srt");
        FAIL() << "expected an error";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
    fs::remove_all(dir);
}

TEST(SrtFile, OnlyARegularFileWithinTheCapIsRead) {
    const test::TempDir dir_tmp{"lumora-srt"};
    const std::filesystem::path &dir = dir_tmp.path();
    ASSERT_EQ(::mkfifo((dir / "fifo.srt").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.srt");
    const std::string big = (dir / "big.srt").string();
    test::write_file(big, "");
    fs::resize_file(big, outside_files::kMaxTextBytes + 1); // sparse: costs no disk
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "Not a regular file"},
        {(dir / "fifo.srt").string(), "Not a regular file"},
        {(dir / "folder.srt").string(), "Is a directory"},
        {big, big + " is too large (16 MB, max 16 MB)."},
    };
    for (const auto &[path, want] : cases) {
        // A FIFO without a writer must not block the reader: the guard catches a hang.
        auto pending = std::async(std::launch::async,
                                  [&] { return test::error_of([&] { parse_srt(path); }); });
        if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Free the blocked reader so the test can end, then fail.
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            ADD_FAILURE() << path << " blocked the reader";
        }
        EXPECT_EQ(pending.get(), want) << path;
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace lumora::srt
