/*
 * Collects two independent inputs from the database, the vocabulary deck's counts and the recent
 * MTLD values of the learner's own speaker, and hands both to learner_signals::build. Each read
 * has its own catch, so a failure in one leaves the other intact and build still runs.
 */
#include "commands/progress/learner_signals.hpp"

#include "cards/card_stats.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"
#include "progress/language/repo.hpp"
#include "progress/language/tracked_speaker.hpp"

namespace lumora::commands {

namespace learner {

learner_signals::LearnerSignals learner_signals_summary(AppState &state) {
    std::optional<db::models::VocaStatData> stats;
    try {
        stats = db::vocab_stat_data(state.db, 30);
    } catch (const std::exception &) {
        stats.reset();
    }
    // Also stays empty when no self speaker is set, so build sees the same input as after a failed
    // read.
    std::vector<double> mtld;
    try {
        if (auto self = language::tracked_speaker::self_speaker_id(state.db))
            mtld = language::repo::fetch_recent_reliable_mtld(state.db, *self,
                                                              learner_signals::kMtldFetchLimit);
    } catch (const std::exception &) {
        mtld.clear();
    }
    return learner_signals::build(stats, mtld);
}

} // namespace learner

std::vector<CommandSpec> learner_signals_commands() {
    return {
        {"learner_signals_summary", Sync, FailureType::CommandError,
         handler(&learner::learner_signals_summary, {"state"})},
    };
}

} // namespace lumora::commands
