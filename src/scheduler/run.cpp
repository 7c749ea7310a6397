#include "scheduler/run.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/auto_backup.hpp"
#include "db/dashboard.hpp"
#include "db/database.hpp"
#include "db/videos.hpp"

namespace lumora::scheduler::run {

namespace {

actions::ActionOutcome generate_missing(const db::Database &db, std::int64_t max_items,
                                        const TranscribeVideo &transcribe) {
    const auto videos = db::videos_missing_subtitles(db, actions::clamp_subtitle_items(max_items));
    std::vector<std::pair<std::int64_t, std::string>> generated, failed;
    for (const auto &v : videos) {
        try {
            transcribe(v.id, v.path);
            generated.emplace_back(v.id, v.title);
        } catch (const std::exception &e) {
            fmt::print(stderr, "[scheduler] subtitles for video {}: {}\n", v.id, e.what());
            failed.emplace_back(v.id, v.title);
        }
    }
    return actions::render_subtitle_run(generated, failed);
}

} // namespace

actions::ActionOutcome run_action(App &app, const db::Database &db,
                                  const actions::AppAction &action,
                                  const TranscribeVideo &transcribe) {
    return std::visit(
        [&](const auto &a) -> actions::ActionOutcome {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, actions::ReviewDueReport>)
                return actions::render_due_report(db.srs_due_total());
            else if constexpr (std::is_same_v<T, actions::WeeklySummary>)
                return actions::render_weekly_summary(db::dashboard_data(db, a.range_days),
                                                      a.range_days);
            else if constexpr (std::is_same_v<T, actions::DbBackup>)
                return actions::render_backup(backup::create_auto_backup_now(app, db));
            else
                return generate_missing(db, a.max_items, transcribe);
        },
        action);
}

} // namespace lumora::scheduler::run
