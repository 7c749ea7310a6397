/*
 * Turns days into the keys of the week, month and year around them, turns a key back into its
 * first and last day, and rebuilds the figures of whole periods from both. The recomputation first
 * gathers the distinct periods of the touched days, then joins the speaker's cues from the sources
 * inside each period and upserts one row for it. The text is read again because ratios of distinct
 * words cannot be combined from daily figures: a word used on two days is still one type.
 */
#include "progress/language/aggregator.hpp"

#include <charconv>
#include <optional>

#include <date/date.h>
#include <date/iso_week.h>
#include <fmt/format.h>

#include "base/error.hpp"
#include "db/day_range.hpp"
#include "library/content_lang.hpp"
#include "progress/language/metrics.hpp"
#include "progress/language/repo.hpp"

namespace lumora::language::aggregator {

namespace {

// The zero padding makes text order equal date order for four-digit years.
std::string format_day(const date::year_month_day &d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// The extra ok() refuses a day that has the right shape but is not in the calendar, such as
// 2021-02-30.
std::optional<date::year_month_day> parse_full_day(std::string_view text) {
    auto d = db::day_range::parse_day(text);
    if (!d || !d->ok())
        return std::nullopt;
    return d;
}

} // namespace

std::optional<PeriodKeys> period_keys(std::string_view day) {
    const auto d = parse_full_day(day);
    if (!d)
        return std::nullopt;
    // The ISO year can differ from the calendar year around New Year, so the week key takes its
    // year from here. 2021-01-01 is a Friday of the last ISO week of 2020: its keys are
    // "2020-W53", "2021-01" and "2021".
    const iso_week::year_weeknum_weekday w{date::sys_days{*d}};
    return PeriodKeys{
        fmt::format("{:04}-W{:02}", static_cast<int>(w.year()), static_cast<unsigned>(w.weeknum())),
        fmt::format("{:04}-{:02}", static_cast<int>(d->year()), static_cast<unsigned>(d->month())),
        fmt::format("{:04}", static_cast<int>(d->year()))};
}

PeriodBounds period_bounds(std::string_view period_type, std::string_view key) {
    if (period_type == "week") {
        const auto dash = key.find('-');
        if (dash == std::string_view::npos)
            throw Error(fmt::format("invalid week key: {}", key));
        const auto year_text = key.substr(0, dash);
        auto week_text = key.substr(dash + 1);
        // What follows a second dash is ignored and the W is optional, so "2020-W53-1", "2020-W53"
        // and "2020-53" name the same week.
        if (auto more = week_text.find('-'); more != std::string_view::npos)
            week_text = week_text.substr(0, more);
        while (!week_text.empty() && week_text.front() == 'W')
            week_text.remove_prefix(1);
        int year = 0;
        unsigned week = 0;
        auto [ye, yerr] =
            std::from_chars(year_text.data(), year_text.data() + year_text.size(), year);
        auto [we, werr] =
            std::from_chars(week_text.data(), week_text.data() + week_text.size(), week);
        const iso_week::year_weeknum_weekday monday{iso_week::year{year}, iso_week::weeknum{week},
                                                    iso_week::mon};
        // Each number must use up its whole text. The week is compared as parsed because weeknum
        // keeps only one byte: 257 would turn into 1 and pass ok(). ok() then refuses week 0 and a
        // week 53 in a year of 52 weeks, such as 2021.
        if (yerr != std::errc{} || ye != year_text.data() + year_text.size() ||
            werr != std::errc{} || we != week_text.data() + week_text.size() || week > 53 ||
            !monday.ok())
            throw Error(fmt::format("invalid ISO week: {}", key));
        // Weeks run from Monday to Sunday and may cross a year: "2020-W53" gives 2020-12-28 to
        // 2021-01-03.
        const date::sys_days first{monday};
        return {format_day(date::year_month_day{first}),
                format_day(date::year_month_day{first + date::days{6}})};
    }
    if (period_type == "month") {
        // Completing the key to a full date leaves its checking to the day parser. The end comes
        // from date::last, which knows leap years: "2024-02" ends on the 29th.
        const auto d = parse_full_day(std::string(key) + "-01");
        if (!d)
            throw Error(fmt::format("invalid month key: {}", key));
        return {format_day(*d),
                format_day(date::year_month_day{d->year() / d->month() / date::last})};
    }
    if (period_type == "year") {
        const auto d = parse_full_day(std::string(key) + "-01-01");
        if (!d)
            throw Error(fmt::format("invalid year key: {}", key));
        return {format_day(*d), format_day(date::year_month_day{d->year() / date::dec / 31})};
    }
    throw Error(fmt::format("unknown period_type: {}", period_type));
}

PeriodSet periods_of(const AffectedSet &affected) {
    PeriodSet periods;
    // The set merges periods shared by several days: 2021-01-01 and 2021-01-02 of one speaker give
    // three entries, not six. A day that does not parse adds none.
    for (const auto &[speaker, day] : affected) {
        auto keys = period_keys(day);
        if (!keys)
            continue;
        periods.emplace(speaker, "week", keys->week);
        periods.emplace(speaker, "month", keys->month);
        periods.emplace(speaker, "year", keys->year);
    }
    return periods;
}

std::size_t recompute_affected(const db::Database &db, const AffectedSet &affected) {
    const auto periods = periods_of(affected);
    for (const auto &[speaker, type, key] : periods) {
        PeriodBounds bounds;
        try {
            bounds = period_bounds(type, key);
        } catch (const Error &) {
            continue; // keys made here always read; one that does not is skipped
        }
        const auto sources =
            repo::fetch_sources_for_speaker_in_period(db, speaker, bounds.first, bounds.last);
        if (sources.empty())
            continue;
        std::string text;
        for (const auto &[source_id, video_id] : sources) {
            // The language is looked up per video, since one period can join sources in different
            // languages and each cue is read by the rules of its own.
            const std::string language = content_lang::resolve_for_video(db, video_id);
            for (const auto &cue : repo::fetch_subtitles_for_speaker(db, video_id, speaker))
                metrics::append_cue(text, cue.text, language);
        }
        const auto m = metrics::compute_all_metrics(text);
        repo::upsert_aggregated_metrics(db, speaker, type, key, bounds.first, bounds.last,
                                        static_cast<std::int64_t>(sources.size()), m,
                                        db::chrono_now_ms());
    }
    // Periods passed over for want of sources are in this count too.
    return periods.size();
}

} // namespace lumora::language::aggregator
