/*
 * Turns a list of lemmas into stored vocabulary cards for one video, and converts the word
 * references and results from and to JSON. The bulk call reads the carded words, the occurrences
 * and the title once, then handles each lemma in list order: choose a line, find the word in it,
 * build the card, insert it. The set of carded words grows during the run, which is how a lemma
 * listed twice gets one card. A failed insert costs only its own lemma, and on return created plus
 * skipped equals the length of the list.
 */
#include "words/mining.hpp"

#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json_reply.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "cards/card.hpp"
#include "cards/extractor.hpp"
#include "cards/vocab_rows.hpp"
#include "library/videos.hpp"
#include "words/lemma_queries.hpp"

namespace lumora::commands {

vocabulary::mining::WordRef Decode<vocabulary::mining::WordRef>::from(const nlohmann::json &v) {
    // The length is checked before any element is read, because indexing a constant JSON array
    // past its end is undefined. ["run"] gives no part of speech, ["run", "verb"] gives "verb".
    if (v.is_array()) {
        if (v.empty() || v.size() > 2)
            throw DecodeError(fmt::format("invalid length {}, expected struct WordRef with 1 or 2 "
                                          "elements",
                                          v.size()));
        return {Decode<std::string>::from(v[0]),
                v.size() == 2 ? Decode<std::optional<std::string>>::from(v[1]) : std::nullopt};
    }
    if (!v.is_object())
        mismatch(v, "struct WordRef");
    return {json_reply::member<std::string>(v, "lemma"),
            json_reply::member<std::optional<std::string>>(v, "pos")};
}

} // namespace lumora::commands

namespace lumora::vocabulary::mining {

void to_json(nlohmann::ordered_json &j, const CardAnchor &a) {
    j = nlohmann::ordered_json::object();
    j["subtitleId"] = a.subtitle_id;
    j["surfaceForm"] = a.surface_form;
}

void to_json(nlohmann::ordered_json &j, const BulkAddResult &r) {
    j = nlohmann::ordered_json::object();
    j["created"] = r.created;
    j["skipped"] = r.skipped;
    // The vector is converted through the CardAnchor overload above, which the JSON library finds
    // because it shares the type's namespace.
    j["anchors"] = r.anchors;
    j["cardIds"] = r.card_ids;
}

// Keeps a pointer to the best entry so far and its length in characters, so accented letters weigh
// no more than plain ones. Lengths 12, 30 and 30 with starts 5000, 9000 and 7000 choose the third:
// the second wins on length, then the third ties it and starts earlier.
std::optional<std::int64_t> pick_best_occurrence(const std::vector<LineOccurrence> &occurrences) {
    const LineOccurrence *best = nullptr;
    std::size_t best_len = 0;
    for (const auto &o : occurrences) {
        const std::size_t len = utf8::length(std::get<0>(o));
        // ">=" on a full tie lets the later entry win.
        if (!best || len > best_len || (len == best_len && std::get<2>(o) <= std::get<2>(*best))) {
            best = &o;
            best_len = len;
        }
    }
    // The first entry is always taken, so the pointer is null only for an empty list.
    if (!best)
        return std::nullopt;
    return std::get<1>(*best);
}

namespace {

// The characters [start, end) of `text`.
std::string cut(std::string_view text, std::size_t start, std::size_t end) {
    // Positions count code points, not bytes: [5, 9) of "café noir" gives "noir", although "é"
    // takes two bytes. An end beyond the text is clipped.
    const std::u32string cps = utf8::code_points(text);
    std::string out;
    for (std::size_t i = start; i < end && i < cps.size(); ++i)
        utf8::append(out, static_cast<std::uint32_t>(cps[i]));
    return out;
}

// The span is empty when neither the surface nor the lemma was found in the line; the surface
// still holds a text to show.
struct Placed {
    std::optional<std::pair<std::size_t, std::size_t>> span;
    std::string surface;
};

// The word in its line: the token's own surface first, then the lemma, each as a whole word.
Placed place(const db::lemmas::Occurrence &occ, const std::string &lemma) {
    Placed p;
    // Only the surface is lowered here, since bulk_add passes a lemma that is already lower-case.
    p.span = extractor::find_span(occ.subtitle_text, unicode::to_lower(occ.surface));
    if (!p.span)
        p.span = extractor::find_span(occ.subtitle_text, lemma);
    // A found word is cut from the line itself and so keeps the line's capitals. Otherwise the
    // token's stored surface serves, and the lemma if that is empty.
    if (p.span)
        p.surface = cut(occ.subtitle_text, p.span->first, p.span->second);
    else
        p.surface = occ.surface;
    if (p.surface.empty())
        p.surface = lemma;
    return p;
}

card::VocabCard card_for(std::int64_t video_id, const std::string &title,
                         const db::lemmas::Occurrence &occ, const std::string &lemma,
                         const Placed &placed, const std::optional<std::string> &card_type) {
    card::VocabCard c;
    c.card_id = card::gen_card_id();
    c.media_id = video_id;
    c.media_title = title;
    c.source_title = title;
    c.subtitle_id = occ.subtitle_id;
    c.sentence = occ.subtitle_text;
    c.target_word = lemma;
    c.surface_form = placed.surface;
    // Without a span both target positions keep the card's defaults, so the card is stored with no
    // place marked in its sentence.
    if (placed.span) {
        c.target_start = static_cast<std::int64_t>(placed.span->first);
        c.target_end = static_cast<std::int64_t>(placed.span->second);
    }
    // These are the times of the whole subtitle, not the token's start that broke ties when the
    // line was chosen.
    c.start_ms = card::cue_ms(occ.subtitle_start);
    c.end_ms = card::cue_ms(occ.subtitle_end);
    c.stability = 0.0f;
    c.difficulty = 0.0f;
    c.interval_days = 0;
    c.learning_state = "New";
    c.current_step_index = 0;
    c.created_at = card::now_ms();
    c.card_type_id = card_type;
    return c;
}

} // namespace

BulkAddResult bulk_add(const db::Database &db, std::int64_t video_id,
                       const std::vector<std::string> &lemmas,
                       const std::optional<std::string> &card_type_id) {
    BulkAddResult result;
    if (lemmas.empty())
        return result;
    std::optional<std::string> card_type = card_type_id;
    // An unset type compares unequal to "classic" and stays unset, so both end up stored as none.
    if (card_type == "classic")
        card_type.reset();

    // The lowered text is used for the query, both lookups and the card's target word, so "Run"
    // and "run" in one list count as the same lemma.
    std::vector<std::string> lowered;
    lowered.reserve(lemmas.size());
    for (const auto &l : lemmas)
        lowered.push_back(unicode::to_lower(l));

    std::unordered_set<std::string> carded;
    for (auto &w : db::vocab_carded_words(db, video_id))
        carded.insert(std::move(w));
    std::unordered_map<std::string, std::vector<db::lemmas::Occurrence>> by_lemma;
    // The key is safe to read here: std::move is only a cast, and the occurrence is emptied inside
    // push_back, after the map lookup has finished.
    for (auto &occ : db::lemma_occurrences(db, video_id, lowered))
        by_lemma[occ.lemma].push_back(std::move(occ));
    std::string title;
    try {
        title = db::get_media_title(db, video_id).value_or("");
    } catch (const std::exception &) {
        // A card without a title is still a card.
    }

    for (const auto &lemma : lowered) {
        auto it = by_lemma.find(lemma);
        // Ruling out an empty list here is what allows the result of pick_best_occurrence to be
        // dereferenced below without a test.
        if (carded.contains(lemma) || it == by_lemma.end() || it->second.empty()) {
            ++result.skipped;
            continue;
        }
        const auto &occs = it->second;
        std::vector<LineOccurrence> lines;
        lines.reserve(occs.size());
        for (const auto &o : occs)
            lines.emplace_back(o.subtitle_text, o.subtitle_id, o.start_ms);
        const std::int64_t best = *pick_best_occurrence(lines);
        const db::lemmas::Occurrence *occ = nullptr;
        // The choice comes back as a subtitle id, so the occurrence is looked up again. If the
        // lemma occurs twice in that line, the first one listed supplies the surface. The id came
        // from this same list, so a match always exists.
        for (const auto &o : occs)
            if (o.subtitle_id == best) {
                occ = &o;
                break;
            }

        const Placed placed = place(*occ, lemma);
        const card::VocabCard c = card_for(video_id, title, *occ, lemma, placed, card_type);
        try {
            // False: the unique index kept a card of this word and line already stored (by
            // another writer since the carded words were read); nothing was added.
            if (!db::vocab_insert_card(db, c)) {
                // Marking the lemma as carded makes a repeat later in the list skip at the top of
                // the loop. The failure branch below does not mark it, so there a repeat is tried
                // again.
                carded.insert(lemma);
                ++result.skipped;
                continue;
            }
        } catch (const std::exception &e) {
            std::fputs(fmt::format(kBulkInsertFailed, lemma, e.what()).c_str(), stderr);
            ++result.skipped;
            continue;
        }
        result.card_ids.push_back(c.card_id);
        // Cards whose word was not found get an id but no anchor, so the two lists can differ in
        // length and must not be paired by index.
        if (placed.span && !placed.surface.empty())
            result.anchors.push_back({occ->subtitle_id, placed.surface});
        carded.insert(lemma);
        ++result.created;
    }
    return result;
}

} // namespace lumora::vocabulary::mining
