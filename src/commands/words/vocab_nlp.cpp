/*
 * Turns a video's subtitles into stored lemma tokens and builds the learner's coverage, word
 * marks, level and bulk-added cards around them. An analysis tries the lexical service first and
 * falls back to the local analyser when the sign-in, the address or a request fails, and its
 * outcome names the source used and the reason. Coverage makes sure tokens exist, then joins them
 * with dictionary levels, the learner's overrides and the stored level. Marks and levels are
 * checked before anything is written.
 */
#include "commands/words/vocab_nlp.hpp"

#include <cstdio>

#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cards/card.hpp"
#include "cards/card_support.hpp"
#include "cloud/cloud_config.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"
#include "http/client.hpp"
#include "library/content_lang.hpp"
#include "subtitles/cue_markup.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/word_rows.hpp"
#include "words/academic.hpp"
#include "words/known_words.hpp"
#include "words/lemma_queries.hpp"
#include "words/lemmatizer.hpp"
#include "words/lexical_api.hpp"

namespace lumora::commands {

std::vector<CommandSpec> vocab_nlp_commands() {
    using namespace vocab_nlp;
    constexpr auto Text = FailureType::Text;
    return {
        {"vocab_run_nlp", Async, Text,
         handler(&vocab_run_nlp, {"state", "videoId", "accessToken"})},
        {"vocab_has_nlp", Async, Text, handler(&vocab_has_nlp, {"state", "videoId"})},
        {"vocab_token_source", Async, Text, handler(&vocab_token_source, {"state", "videoId"})},
        {"vocab_coverage", Async, Text, handler(&vocab_coverage, {"state", "videoId"})},
        {"vocab_mark_word", Async, Text,
         handler(&vocab_mark_word, {"state", "lemma", "pos", "mark"})},
        {"vocab_mark_words_bulk", Async, Text,
         handler(&vocab_mark_words_bulk, {"state", "words", "mark"})},
        {"vocab_excluded_words", Async, Text, handler(&vocab_excluded_words, {"state"})},
        {"vocab_get_level", Async, Text, handler(&vocab_get_level, {"state"})},
        {"vocab_set_level", Async, Text, handler(&vocab_set_level, {"state", "level"})},
        {"vocab_add_cards_bulk", Async, Text,
         handler(&vocab_add_cards_bulk, {"state", "videoId", "words", "cardTypeId"})},
        {"vocab_carded_words", Async, Text, handler(&vocab_carded_words, {"state", "videoId"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::vocab_nlp {

namespace {

using vocabulary::DegradedReason;
using vocabulary::NlpOutcome;
using vocabulary::NlpSource;
namespace kw = db::known_words;

// White space alone counts as absent.
bool present(const std::optional<std::string> &v) { return v && !utf8::trim(*v).empty(); }

// The lexical service's base URL: none when discovery fails (the override is then not read
// either), else the override or the discovered endpoints. The learner's token travels as a
// Bearer to it, so only an https or loopback address is used; any other counts as none.
std::optional<std::string> lexical_base_url() {
    auto endpoints = cloud_config::endpoints();
    if (!endpoints)
        return std::nullopt;
    auto override_url = cloud_config::env_lexical_override();
    // An override that is not valid UTF-8 is treated as unset, so the discovered address is used
    // in its place.
    if (override_url && !utf8::is_valid(*override_url))
        override_url.reset();
    std::string url = cloud_config::pick_lexical(override_url, *endpoints);
    // The test is made on the address finally picked, so an override has to pass it as well.
    if (!http::is_secure_or_loopback(url)) {
        std::fprintf(stderr, "[vocab] lexical endpoint is neither https nor loopback, not used\n");
        return std::nullopt;
    }
    return url;
}

// Failures of the database steps of the cloud road count as parse failures.
template <typename F> auto db_step(F &&f) -> decltype(f()) {
    // The type matters: run_nlp catches LexicalError alone, so a database failure turned into one
    // leads to the local analyser, where a plain exception would end the command.
    try {
        return std::forward<F>(f)();
    } catch (const std::exception &e) {
        throw lexical_api::LexicalError::parse(std::string("db: ") + e.what());
    }
}

// Reads the cues, has the service analyse them and stores the result, in that order. A failed
// request throws before the stored tokens are replaced.
std::size_t cloud_road(const db::Database &db, std::int64_t video_id, const std::string &url,
                       const std::string &token) {
    // Without the dictionary the silent-e correction is skipped; the Latin plurals still apply.
    std::shared_ptr<const vocabulary::nlp::DictSnapshot> snapshot;
    try {
        snapshot = vocabulary::nlp::cached_dict_snapshot();
    } catch (const std::exception &) {
    }
    const auto cues = db_step([&] { return db::get_subtitles(db, video_id); });
    std::vector<lexical_api::SentenceIn> sentences;
    sentences.reserve(cues.size());
    const std::string language = content_lang::resolve_for_video(db, video_id);
    // Each sentence carries its cue's id, which comes back as the item's subtitle_id and ties the
    // token to its cue. Annotations are taken out first, so they are not analysed as speech.
    for (const auto &c : cues)
        sentences.push_back({c.id, srt::without_annotations(srt::cue_words_text(c.text, language)),
                             vocabulary::card::cue_ms(c.start_time)});

    const lexical_api::LexicalClient client(url, token);
    const auto items = client.analyze_batched(sentences);

    // Answers false for any word when the snapshot is missing. It holds `snapshot` by reference
    // and must not outlive this function.
    const vocabulary::lemmatizer::IsWord is_word = [&snapshot](std::string_view w) {
        return snapshot && snapshot->dict_has(w);
    };
    std::vector<db::words::LemmaTokenRow> rows;
    rows.reserve(items.size());
    // Makes one row per item, so the returned count equals the items received. An empty part of
    // speech is stored as none, and a kind other than "word" sets the boolean before the kind's
    // own text.
    for (const auto &item : items)
        rows.push_back(
            {item.subtitle_id,
             vocabulary::lemmatizer::correct_over_lemmatization(item.lemma, item.surface, is_word),
             item.pos.empty() ? std::nullopt : std::optional<std::string>(item.pos), item.surface,
             item.start_ms, item.kind != "word", item.kind,
             std::string(vocabulary::source_text(NlpSource::Spacy))});
    db_step([&] { db::replace_lemma_tokens(db, video_id, rows); });
    return rows.size();
}

// Only status 401 counts as a sign-in problem; a 403 or a 500 becomes ApiError. So does a parse
// failure, which includes the database failures wrapped by db_step.
DegradedReason reason_of(const lexical_api::LexicalError &e) {
    switch (e.kind()) {
    case lexical_api::LexicalError::Kind::Transport:
        return DegradedReason::Offline;
    case lexical_api::LexicalError::Kind::Status:
        return e.status_code() == 401 ? DegradedReason::Auth : DegradedReason::ApiError;
    case lexical_api::LexicalError::Kind::Parse:
        break;
    }
    return DegradedReason::ApiError;
}

NlpOutcome run_nlp(const db::Database &db, std::int64_t video_id,
                   const std::optional<std::string> &token) {
    const auto url = lexical_base_url();
    NlpOutcome out;
    // The else branch dereferences both `url` and `token`, so this test may pass only when both
    // hold a value.
    if (!vocabulary::should_try_lexical(token, url)) {
        // A missing token is reported first: with neither token nor address the reason is
        // NotSignedIn, and NotConfigured means that a token was there but no usable address.
        out.degraded_reason =
            present(token) ? DegradedReason::NotConfigured : DegradedReason::NotSignedIn;
        std::fprintf(stderr, "[vocab] lexical skipped → local (reason=%s)\n",
                     std::string(vocabulary::reason_text(*out.degraded_reason)).c_str());
    } else {
        try {
            const std::size_t count = cloud_road(db, video_id, *url, *token);
            std::fprintf(stderr, "[vocab] lexical ok: %zu items (source=spacy)\n", count);
            return {NlpSource::Spacy, count, std::nullopt, std::nullopt};
        } catch (const lexical_api::LexicalError &e) {
            out.degraded_reason = reason_of(e);
            out.detail = e.detail();
            std::fprintf(stderr, "[vocab] lexical failed → local: %s\n", e.detail().c_str());
        }
    }
    // Reached both when the service was skipped and when it failed, with the reason already in
    // `out`. A failure of the local analysis is not caught here and ends the command.
    out.source = NlpSource::Local;
    out.token_count = vocabulary::nlp::run_for_video(db, video_id);
    return out;
}

// Only a missing value becomes null; an empty text stays a text.
Value text_or_null(const std::optional<std::string> &text) {
    return text ? Value(*text) : Value(nullptr);
}

enum class Mark { Known, Unknown, Excluded, Clear };

// The match is exact, so "Known" or an empty mark throws.
Mark parse_mark(const std::string &mark) {
    if (mark == "known")
        return Mark::Known;
    if (mark == "unknown")
        return Mark::Unknown;
    if (mark == "excluded")
        return Mark::Excluded;
    if (mark == "clear")
        return Mark::Clear;
    throw Error("invalid mark: " + mark);
}

// The stored change of one word: an exclusion covers every part of speech, so it is keyed by the
// empty one whatever was given.
kw::OverrideEntry entry_of(const std::string &lemma, const std::optional<std::string> &pos,
                           Mark mark) {
    // With the part of speech "noun", Known is keyed by (lemma, "noun") but Excluded by (lemma,
    // ""). A mark without a part of speech uses the empty key too.
    switch (mark) {
    case Mark::Known:
        return {lemma, pos.value_or(""), kw::OverrideState::Known};
    case Mark::Unknown:
        return {lemma, pos.value_or(""), kw::OverrideState::Unknown};
    case Mark::Excluded:
        return {lemma, "", kw::OverrideState::Excluded};
    case Mark::Clear:
        break;
    }
    // Clear has no state, which vocab_mark_word takes as the order to remove the override. It
    // keeps the given part of speech, or the empty one, under which exclusions are stored.
    return {lemma, pos.value_or(""), std::nullopt};
}

vocabulary::coverage::CoverageReport coverage_of(const db::Database &db, std::int64_t video_id) {
    namespace cov = vocabulary::coverage;
    // Has to come first: the groups read below are built from the stored tokens, and a video not
    // yet analysed would have none.
    vocabulary::nlp::ensure_lemma_tokens(db, video_id);
    const auto level = db.setting_get(kLevelKey);
    // Rank 0 stands for a level not set.
    const std::uint8_t rank = level ? vocabulary::academic::cefr_rank(*level) : 0;
    const auto overrides = kw::word_overrides(db);
    // Unlike in cloud_road, a failure to load the dictionary is passed on, since the levels below
    // come from it.
    const auto snapshot = vocabulary::nlp::cached_dict_snapshot();
    const auto groups = db::get_coverage_tokens(db, video_id);
    std::vector<cov::CovToken> tokens;
    tokens.reserve(groups.size());
    // Each group is settled in three steps: its level from the dictionary, the learner's override
    // for its lemma and part of speech, then the bucket, which weighs both against the learner's
    // rank.
    for (const auto &g : groups) {
        const auto resolution =
            cov::resolve_coverage(snapshot->levels, g.lemma, g.is_phrase, g.capitals, g.count);
        const auto code = cov::resolve_override(overrides, g.lemma, g.pos);
        // Taken by value and not const, so that `cefr` can be moved into the token.
        auto [bucket, cefr] = cov::bucket_of(resolution, code, rank);
        tokens.push_back({g.lemma, g.pos, std::move(cefr), g.count, 0, bucket});
    }
    return cov::compute_coverage(tokens, level);
}

} // namespace

NlpOutcome vocab_run_nlp(AppState &state, std::int64_t video_id,
                         const std::optional<std::string> &access_token) {
    // Requests and the wait for the analysis gate block: they go to the blocking pool.
    return runtime::run_blocking([&] { return run_nlp(state.db, video_id, access_token); });
}

// Looks at stored tokens only and starts no analysis, whereas vocab_coverage makes the missing
// ones.
bool vocab_has_nlp(AppState &state, std::int64_t video_id) {
    return db::lemma_tokens_count(state.db, video_id) > 0;
}

Value vocab_token_source(AppState &state, std::int64_t video_id) {
    return text_or_null(db::lemma_token_source(state.db, video_id));
}

vocabulary::coverage::CoverageReport vocab_coverage(AppState &state, std::int64_t video_id) {
    return runtime::run_blocking([&] { return coverage_of(state.db, video_id); });
}

void vocab_mark_word(AppState &state, const std::string &lemma,
                     const std::optional<std::string> &pos, const std::string &mark) {
    // The mark is parsed before the database is touched, so an unknown one throws and changes
    // nothing.
    const auto entry = entry_of(lemma, pos, parse_mark(mark));
    if (entry.state)
        kw::set_word_override(state.db, entry.lemma, entry.pos, *entry.state);
    else
        kw::clear_word_override(state.db, entry.lemma, entry.pos);
}

std::uint64_t vocab_mark_words_bulk(AppState &state, const std::vector<WordRef> &words,
                                    const std::string &mark) {
    // Parsed once, ahead of the loop: an invalid mark throws even for an empty list, and no word
    // is changed.
    const Mark m = parse_mark(mark);
    std::vector<kw::OverrideEntry> entries;
    entries.reserve(words.size());
    for (const auto &w : words)
        entries.push_back(entry_of(w.lemma, w.pos, m));
    kw::apply_word_overrides_bulk(state.db, entries);
    // Counts the words given, duplicates included, not the overrides that changed.
    return words.size();
}

std::vector<vocabulary::coverage::ExcludedWord> vocab_excluded_words(AppState &state) {
    std::vector<vocabulary::coverage::ExcludedWord> out;
    // The empty part of speech that entry_of stores for an exclusion is given back as none.
    for (auto &[lemma, pos] : kw::excluded_words(state.db))
        out.push_back({lemma, pos.empty() ? std::nullopt : std::optional<std::string>(pos)});
    return out;
}

Value vocab_get_level(AppState &state) { return text_or_null(state.db.setting_get(kLevelKey)); }

void vocab_set_level(AppState &state, const std::string &level) {
    // The normalized form is what gets stored, so vocab_get_level may answer a different spelling
    // from the one passed in. An invalid level throws and leaves the old one in place.
    const auto normalized = vocabulary::coverage::normalize_level(level);
    if (!normalized)
        throw Error("invalid level: " + level);
    state.db.setting_set(kLevelKey, *normalized);
}

vocabulary::mining::BulkAddResult
vocab_add_cards_bulk(AppState &state, std::int64_t video_id, const std::vector<WordRef> &words,
                     const std::optional<std::string> &card_type_id) {
    std::vector<std::string> lemmas;
    lemmas.reserve(words.size());
    // The part of speech is dropped here: "run" as a noun and "run" as a verb both go on as "run",
    // and the duplicate is left for bulk_add to deal with.
    for (const auto &w : words)
        lemmas.push_back(w.lemma);
    // The lambda holds `lemmas` by reference, which works because run_blocking hands back the
    // result before this function returns.
    return runtime::run_blocking(
        [&] { return vocabulary::mining::bulk_add(state.db, video_id, lemmas, card_type_id); });
}

std::vector<std::string> vocab_carded_words(AppState &state, std::int64_t video_id) {
    return runtime::run_blocking([&] { return db::vocab_carded_words(state.db, video_id); });
}

} // namespace lumora::commands::vocab_nlp
