/*
 * Folds one video's timed rows into vocabulary entries, one for each distinct key. get_vocabulary
 * picks the source: the lemma tokens if a row exists, otherwise from_words, which turns to the
 * subtitles when the words table has no row for the video. Both builders collect through Groups
 * and set the counts after the last row, once the occurrences are complete. Rows are read by start
 * time, so the groups reach the final sort in the order of their first moment.
 */
#include "words/vocab_list.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/utf8.hpp"
#include "db/strict_row.hpp"
#include "library/content_lang.hpp"
#include "subtitles/cue_markup.hpp"
#include "words/known_words.hpp"

namespace lumora::db {
namespace {

// The standard library has no hash for std::pair. The factor 31 makes the order of the two strings
// matter, and a collision costs only time, since the map still compares whole keys.
struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string> &k) const {
        return std::hash<std::string>{}(k.first) * 31 + std::hash<std::string>{}(k.second);
    }
};

// Groups in the order of their first token, found by key: the order among equal counts is then
// fixed, not that of a hash table.
template <typename Key, typename Group, typename Hash = std::hash<Key>> struct Groups {
    std::vector<Group> list;
    // Positions rather than pointers: the list may move its elements as it grows, but a position
    // stays right because nothing is removed.
    std::unordered_map<Key, std::size_t, Hash> index;

    // The group of `key`, made by `make` when new.
    template <typename Make> Group &at(Key key, Make &&make) {
        // The size before the push is the position the new group will take: 0 for the first key, 1
        // for the second. A known key keeps its older position.
        auto [it, fresh] = index.try_emplace(std::move(key), list.size());
        if (fresh)
            list.push_back(make());
        // Valid until a later call adds a group, which may move the list.
        return list[it->second];
    }
};

struct WordGroup {
    models::VocabEntry entry;
    double confidence_sum = 0;
};

std::vector<models::VocabEntry> from_lemma_tokens(Connection &conn, std::int64_t video_id) {
    auto st = conn.prepare("SELECT lemma, COALESCE(pos, ''), start_ms, is_phrase, kind FROM "
                           "lemma_tokens WHERE video_id = ?1 ORDER BY start_ms");
    st.bind_all(video_id);
    Groups<std::pair<std::string, std::string>, models::VocabEntry, PairHash> groups;
    while (st.step()) {
        auto lemma = strict::text_at(st, 0);
        auto pos = strict::text_at(st, 1);
        const auto start = strict::int_at(st, 2);
        const bool phrase = strict::int_at(st, 3) != 0;
        auto kind = strict::optional_text_at(st, 4);
        auto &e = groups.at({lemma, pos}, [&] {
            models::VocabEntry n;
            n.text = lemma;
            n.first_start_time = start;
            n.avg_confidence = 1.0f;
            if (!pos.empty())
                n.pos = pos;
            n.is_phrase = phrase;
            return n;
        });
        e.occurrences.push_back(start);
        e.first_start_time = std::min(e.first_start_time, start);
        // The first row that has a kind settles it: null, "a", "b" gives "a".
        if (!e.kind && kind)
            e.kind = std::move(kind);
    }
    for (auto &e : groups.list) {
        std::sort(e.occurrences.begin(), e.occurrences.end());
        e.count = static_cast<std::int64_t>(e.occurrences.size());
    }
    // A member of a local is not moved implicitly; without std::move the whole list would be
    // copied.
    return std::move(groups.list);
}

void add_word(Groups<std::string, WordGroup> &groups, std::string_view text, std::int64_t start,
              double confidence) {
    // Text that normalizes to nothing adds no group and no occurrence.
    auto key = vocab_normalize(text);
    if (!key)
        return;
    auto &g = groups.at(*key, [&] {
        WordGroup n;
        n.entry.text = *key;
        n.entry.first_start_time = start;
        return n;
    });
    g.entry.occurrences.push_back(start);
    g.entry.first_start_time = std::min(g.entry.first_start_time, start);
    g.confidence_sum += confidence;
}

std::vector<models::VocabEntry> from_words(Connection &conn, std::int64_t video_id) {
    Groups<std::string, WordGroup> groups;
    bool any_word = false;
    {
        auto st = conn.prepare("SELECT text, start_time, confidence FROM words WHERE video_id = ?1 "
                               "ORDER BY start_time");
        st.bind_all(video_id);
        while (st.step()) {
            // Set for each row, before normalizing: a video whose words all drop out still gets an
            // empty list, not its subtitles.
            any_word = true;
            add_word(groups, strict::text_at(st, 0), strict::int_at(st, 1),
                     static_cast<float>(strict::real_at(st, 2)));
        }
    }
    if (!any_word) {
        // The cast drops the fraction, so a start_time of 1.2345 becomes 1234.
        auto st = conn.prepare("SELECT text, CAST(start_time * 1000.0 AS INTEGER) FROM subtitles "
                               "WHERE video_id = ?1 ORDER BY start_time");
        st.bind_all(video_id);
        const std::string language = content_lang::resolve_for_video(conn, video_id);
        while (st.step()) {
            // Read for its words, as every reader of cues reads them: the tags are no words, nor
            // are the sound annotations.
            const std::string text =
                srt::without_annotations(srt::cue_words_text(strict::text_at(st, 0), language));
            const auto start = strict::int_at(st, 1);
            // A cue has one time, so its words share it: a word said twice in a cue at 1500 gets
            // 1500 twice and counts 2.
            for (auto piece : utf8::split_white_space(text))
                add_word(groups, piece, start, 1.0);
        }
    }
    std::vector<models::VocabEntry> out;
    out.reserve(groups.list.size());
    for (auto &g : groups.list) {
        auto &e = g.entry;
        std::sort(e.occurrences.begin(), e.occurrences.end());
        e.count = static_cast<std::int64_t>(e.occurrences.size());
        // The mean over the occurrences: 0.5 and 1.0 give 0.75.
        e.avg_confidence =
            e.count > 0 ? static_cast<float>(g.confidence_sum / static_cast<double>(e.count)) : 0;
        out.push_back(std::move(e));
    }
    return out;
}

} // namespace

std::vector<models::VocabEntry> get_vocabulary(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    const bool has_lemmas =
        conn->query_int("SELECT COUNT(*) FROM lemma_tokens WHERE video_id = ?1", video_id) > 0;
    auto entries = has_lemmas ? from_lemma_tokens(*conn, video_id) : from_words(*conn, video_id);
    models::sort_by_count(entries);
    return entries;
}

} // namespace lumora::db
