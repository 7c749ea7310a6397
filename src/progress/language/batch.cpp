/*
 * Takes the dirty sources one at a time: dates the speech, loads the speaker's cues, computes the
 * figures and stores them together with the source's new state. Each stored source leaves its days
 * in a shared set, and after the loop the periods around those days are recomputed. A source whose
 * cues cannot be read, or whose rows cannot be stored, is counted as an error and passed over. A
 * failure while recomputing the periods ends the run.
 */
#include "progress/language/batch.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "library/content_lang.hpp"
#include "progress/language/aggregator.hpp"
#include "progress/language/metrics.hpp"
#include "progress/language/repo.hpp"
#include "progress/language/source.hpp"
#include "progress/language/speech_date.hpp"

namespace lumora::language::batch {

namespace {

std::string join_cues(const std::vector<repo::SubtitleRow> &cues, std::string_view language) {
    std::string text;
    for (const auto &cue : cues)
        metrics::append_cue(text, cue.text, language);
    return text;
}

} // namespace

mod_types::BatchSummary run(const db::Database &db) {
    const auto started = std::chrono::steady_clock::now();
    const auto sources = repo::fetch_dirty_sources(db);

    mod_types::BatchSummary summary;
    aggregator::AffectedSet affected;
    std::vector<std::int64_t> processed;
    for (const auto &src : sources) {
        // Kept because the source may move to another day, and the periods it leaves need new
        // figures as well. A move from 2021-01-31 to 2021-02-01 touches two months, two ISO weeks
        // and one year.
        const std::string old_day = src.speech_date;
        // Neither input of the date is essential: an unreadable creation time leaves the fallback
        // in place, and an unreadable or absent offset counts as 0.
        std::string created = source::kFallbackCreatedAt;
        try {
            created = repo::fetch_video_created_at(db, src.video_id);
        } catch (const std::exception &) {
        }
        double offset = 0.0;
        try {
            offset = repo::fetch_earliest_offset(db, src.video_id, src.speaker_id).value_or(0.0);
        } catch (const std::exception &) {
        }
        const std::string new_day = speech_date::compute_speech_date(created, offset);

        std::vector<repo::SubtitleRow> cues;
        // Brings the two failures, no cues and a failed read, to the same branch below.
        std::string failure;
        try {
            cues = repo::fetch_subtitles_for_speaker(db, src.video_id, src.speaker_id);
            if (cues.empty())
                failure = fmt::format(kNoSubtitlesText, src.speaker_id, src.video_id);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            // Recording the error has its own guard, so a failed write here does not stop the
            // remaining sources.
            try {
                repo::mark_source_error(db, src.id, failure);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "[language] error of source %lld not recorded: %s\n",
                             static_cast<long long>(src.id), e.what());
            }
            ++summary.error_count;
            continue;
        }

        const auto m = metrics::compute_all_metrics(
            join_cues(cues, content_lang::resolve_for_video(db, src.video_id)));
        // Only stored with the source and not used in the figures, so a failed count leaves 0
        // instead of failing the source.
        std::int64_t cue_count = 0;
        try {
            cue_count = repo::fetch_subtitle_count_for_speaker(db, src.video_id, src.speaker_id);
        } catch (const std::exception &) {
        }
        try {
            // The daily row and the source's state change together: a source whose row was not
            // written stays dirty for the next batch instead of passing as processed.
            db.with_conn([&](db::Connection &c) {
                db::Transaction tx(c);
                const std::int64_t now = db::chrono_now_ms();
                repo::upsert_daily_metrics(c, src.id, src.speaker_id, new_day, m, now);
                repo::update_source_after_processing(
                    c, src.id, new_day, now, static_cast<std::int64_t>(m.tokens), cue_count);
                // Reached only when both writes went through.
                tx.commit();
            });
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[language] source %lld not stored, left for the next batch: %s\n",
                         static_cast<long long>(src.id), e.what());
            ++summary.error_count;
            continue;
        }
        // Added only after the commit, so a source that failed brings in no periods. If the day
        // did not change, the set keeps one entry.
        affected.emplace(src.speaker_id, old_day);
        affected.emplace(src.speaker_id, new_day);
        processed.push_back(src.id);
        ++summary.processed_count;
    }

    try {
        // Runs once after the loop, so a period shared by many sources is computed a single time,
        // with all their new days already stored.
        summary.affected_periods = aggregator::recompute_affected(db, affected);
    } catch (const std::exception &) {
        // Their periods may be stale now: queue the sources again so a later batch redoes them.
        try {
            repo::mark_sources_dirty(db, processed);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[language] sources not queued again: %s\n", e.what());
        }
        // The inner handler has ended by now, so this passes on the error of the recomputation,
        // even when queuing the sources again failed too.
        throw;
    }
    summary.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    return summary;
}

} // namespace lumora::language::batch
