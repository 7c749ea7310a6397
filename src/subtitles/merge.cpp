/*
 * Turns a list of timed words into cues in passes, each working on the result of the one before:
 * merge_words gathers words into groups, flush_group makes a cue of each group, and the later
 * passes see only cues. Grouping and folding keep one speaker per group, on which flush_group
 * relies. Bounding the durations may leave a cue too short to store, so join_too_short has to come
 * last. Word times are in milliseconds, cue times and limits in seconds.
 */
#include "subtitles/merge.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "subtitles/cue_store.hpp"

namespace lumora::subtitle_gen {
namespace {

constexpr std::size_t kFoldMaxWords = 12;
constexpr double kJoinGap = 0.2;
constexpr double kJoinSpan = 5.0;
constexpr std::size_t kJoinWords = 10;
constexpr double kClosePause = 0.5;
constexpr double kMinDuration = 0.8;
constexpr double kMaxDuration = 6.0;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Only the last non-blank character counts: a text ending in a stop and spaces ends a sentence,
// one ending in a stop and a closing quote does not.
bool ends_sentence(std::string_view text) {
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return false;
    char c = text.back();
    return c == '.' || c == '!' || c == '?';
}

std::size_t word_count(std::string_view text) {
    std::size_t n = 0;
    bool in_word = false;
    for (char c : text) {
        if (is_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++n;
        }
    }
    return n;
}

using Group = std::vector<db::models::Word>;

std::string joined_text(std::string_view first, std::string_view second) {
    std::string a(utf8::trim_ascii(first)), b(utf8::trim_ascii(second));
    if (a.empty() || b.empty())
        return a + b;
    return a + " " + b;
}

// Pass 6: the cue store drops a cue shorter than its shortest length, and with it the cue's words
// (a "Yes." just before the next word, a word that overlaps the next speaker's). Such a cue joins
// a neighbour instead: the one before when it has the same speaker and the one after does not,
// otherwise the one after (the last cue is never short: pass 5 lengthens it).
std::vector<GeneratedSubtitle> join_too_short(std::vector<GeneratedSubtitle> cues) {
    const auto too_short = [](const GeneratedSubtitle &c) {
        return c.end - c.start < db::subtitles::kMinGeneratedCueSecs;
    };
    std::vector<GeneratedSubtitle> out;
    out.reserve(cues.size());
    std::optional<GeneratedSubtitle> pending; // short cues waiting for the cue after them
    for (std::size_t i = 0; i < cues.size(); ++i) {
        GeneratedSubtitle c = std::move(cues[i]);
        // The merged cue keeps the later cue's speaker and is measured again below, so a run of
        // short cues goes on collecting until it is long enough. min and max cover cues that
        // overlap.
        if (pending) {
            c.text = joined_text(pending->text, c.text);
            c.start = std::min(pending->start, c.start);
            c.end = std::max(pending->end, c.end);
            pending.reset();
        }
        if (!too_short(c)) {
            out.push_back(std::move(c));
            continue;
        }
        const bool has_next = i + 1 < cues.size();
        const bool before_fits = !out.empty() && out.back().speaker == c.speaker &&
                                 (!has_next || cues[i + 1].speaker != c.speaker);
        // A short last cue joins the one before whatever its speaker, as no later cue could take
        // it.
        if (before_fits || (!has_next && !out.empty())) {
            auto &prev = out.back();
            prev.text = joined_text(prev.text, c.text);
            prev.end = std::max(prev.end, c.end);
        } else if (has_next) {
            pending = std::move(c);
        } else {
            out.push_back(std::move(c)); // alone: nothing to join
        }
    }
    return out;
}

} // namespace

// The group must not be empty, as front and back are read unchecked. A blank word adds no text,
// yet its times still count: words from 1500 to 2300 ms give a cue from 1.5 to 2.3 s.
GeneratedSubtitle flush_group(const std::vector<db::models::Word> &group) {
    GeneratedSubtitle cue;
    for (const auto &w : group) {
        auto t = utf8::trim_ascii(w.text);
        if (t.empty())
            continue;
        if (!cue.text.empty())
            cue.text += ' ';
        cue.text += t;
    }
    cue.speaker = group.front().speaker;
    cue.start = static_cast<double>(group.front().start_time) / 1000.0;
    cue.end = static_cast<double>(group.back().end_time) / 1000.0;
    return cue;
}

std::vector<GeneratedSubtitle> merge_words(const std::vector<db::models::Word> &words,
                                           const MergeLimits &limits) {
    if (words.empty())
        return {};
    // Pass 1: grouping.
    std::vector<Group> groups;
    Group current;
    for (const auto &w : words) {
        if (!current.empty()) {
            const auto &last = current.back();
            const auto &first = current.front();
            double pause = static_cast<double>(w.start_time - last.end_time) / 1000.0;
            double span = static_cast<double>(w.end_time - first.start_time) / 1000.0;
            // With the default limits, a word 0.5 s after the last one opens a new group, and so
            // does one that would stretch the group from 8 to 9 s. Words that overlap give a
            // negative pause, which does not split by itself.
            if (w.speaker != last.speaker || ends_sentence(last.text) || pause > limits.max_gap ||
                span > limits.max_span || current.size() >= limits.max_words) {
                groups.push_back(std::move(current));
                // A moved-from vector has no promised content, so it is emptied before reuse.
                current.clear();
            }
        }
        current.push_back(w);
    }
    groups.push_back(std::move(current));

    // Pass 2: lone words folded back.
    std::vector<Group> folded;
    for (auto &g : groups) {
        // Pause and span are not looked at here, only speaker, sentence end and size. A group of
        // 11 words takes one more and is then full, so a word split off by the default 25-word
        // limit stays alone.
        if (g.size() == 1 && !folded.empty()) {
            auto &prev = folded.back();
            const auto &prev_last = prev.back();
            if (g.front().speaker == prev_last.speaker && !ends_sentence(prev_last.text) &&
                prev.size() < kFoldMaxWords) {
                prev.push_back(std::move(g.front()));
                continue;
            }
        }
        folded.push_back(std::move(g));
    }

    // Pass 3: flushing.
    std::vector<GeneratedSubtitle> cues;
    cues.reserve(folded.size());
    for (const auto &g : folded)
        cues.push_back(flush_group(g));

    // Pass 4: joining close neighbours, closing small pauses.
    if (cues.size() >= 2) {
        std::vector<GeneratedSubtitle> out;
        std::size_t i = 0;
        while (i < cues.size()) {
            GeneratedSubtitle cur = cues[i];
            if (i + 1 >= cues.size()) {
                out.push_back(std::move(cur));
                break;
            }
            const auto &next = cues[i + 1];
            double gap = next.start - cur.end;
            if (gap <= 0) {
                out.push_back(std::move(cur));
                ++i;
                continue;
            }
            // A joined pair is stored at once and both cues are skipped, so a third close cue
            // starts a fresh comparison rather than joining the pair.
            if (gap < kJoinGap && cur.speaker == next.speaker && !ends_sentence(cur.text) &&
                next.end - cur.start <= kJoinSpan &&
                word_count(cur.text) + word_count(next.text) <= kJoinWords) {
                GeneratedSubtitle joined;
                joined.text = std::string(utf8::trim_ascii(cur.text)) + " " +
                              std::string(utf8::trim_ascii(next.text));
                joined.speaker = cur.speaker;
                joined.start = cur.start;
                joined.end = next.end;
                out.push_back(std::move(joined));
                i += 2;
                continue;
            }
            // A cue ending at 2.0 s before one starting at 2.3 s now ends at 2.3 s; a pause of 0.5
            // s or more stays.
            if (gap < kClosePause)
                cur.end = next.start;
            out.push_back(std::move(cur));
            ++i;
        }
        cues = std::move(out);
    }

    // Pass 5: bounding durations.
    for (std::size_t i = 0; i < cues.size(); ++i) {
        auto &c = cues[i];
        double d = c.end - c.start;
        // A cue from 10.0 to 10.25 s would grow to 10.8 s, but with the next one at 10.25 s it
        // stays 0.25 s long and is left to join_too_short. The last cue has no such bound and gets
        // the full 0.8 s.
        if (d < kMinDuration) {
            c.end = c.start + kMinDuration;
            if (i + 1 < cues.size())
                c.end = std::min(c.end, cues[i + 1].start);
        } else if (d > kMaxDuration) {
            c.end = c.start + kMaxDuration;
        }
    }
    return join_too_short(std::move(cues));
}

} // namespace lumora::subtitle_gen
