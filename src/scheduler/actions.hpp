#pragma once
// The four built-in actions a scheduled job can run without a model: the review-queue report, the
// study summary, an immediate backup and subtitles for videos that have none. Each gives a title
// and a Markdown body; a failed action gives one error text (thrown) instead.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backup/auto_backup.hpp"
#include "progress/records.hpp"

namespace lumora::scheduler::actions {

struct ReviewDueReport {
    bool operator==(const ReviewDueReport &) const = default;
};
struct WeeklySummary {
    std::int64_t range_days = 0;
    bool operator==(const WeeklySummary &) const = default;
};
struct DbBackup {
    bool operator==(const DbBackup &) const = default;
};
struct GenerateMissingSubtitles {
    std::int64_t max_items = 0;
    bool operator==(const GenerateMissingSubtitles &) const = default;
};
// Stored as a job's spec, tagged by "action".
using AppAction = std::variant<ReviewDueReport, WeeklySummary, DbBackup, GenerateMissingSubtitles>;

// Compact: "action" first, then the action's own member.
std::string to_json_text(const AppAction &a);
// Members in any order, others ignored; a missing or unknown "action", a missing or non-integer
// own member, or a repeated member is refused. Throws lumora::Error with the reader's text.
AppAction parse_action(std::string_view text);

struct ActionOutcome {
    std::string title; // one line
    std::string body;  // Markdown
    bool operator==(const ActionOutcome &) const = default;
};

inline constexpr const char *kBackupNotDue = "backup reported NotDue from a direct request";

// A subtitle run transcribes 1 to 3 videos.
std::int64_t clamp_subtitle_items(std::int64_t max_items);

ActionOutcome render_due_report(std::uint32_t count);
ActionOutcome render_weekly_summary(const db::models::DashboardData &figures,
                                    std::int64_t range_days);
// `generated` in order; `failed` lists the videos whose transcription failed, named only when none
// succeeded, so that report never claims the library is complete.
ActionOutcome
render_subtitle_run(const std::vector<std::pair<std::int64_t, std::string>> &generated,
                    const std::vector<std::pair<std::int64_t, std::string>> &failed = {});
// The report of an immediate backup; the integrity refusal and the not-due outcome throw their
// texts.
ActionOutcome render_backup(const backup::AutoBackupOutcome &outcome);

} // namespace lumora::scheduler::actions
