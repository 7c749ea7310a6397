#pragma once
// What a scheduled coach run may call and the five tools that exist only for such runs. The tool
// list of a run is cut from the coach's catalogue by its grant, plus read_tool_result once anything
// is unlocked, so a cut result can be read on; the coach's loop asks grant_allows before routing
// every call of an unattended run, whatever kind of tool it names. The tool definitions are
// built afresh on every call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "coach/capability.hpp"
#include "coach/tool_args.hpp"
#include "db/database.hpp"
#include "progress/records.hpp"
#include "subtitles/records.hpp"

namespace lumora::scheduler::tools {

// Cards one create_vocab_cards call may ask for.
inline constexpr std::size_t kMaxCardsPerCall = 50;

// learner_stats, due_review_counts, save_artifact, create_vocab_cards, create_study_note.
nlohmann::json scheduler_tool_specs();
// Everything an unattended run could be offered: the coach's catalogue without the chat
// scheduling tools and play_at, then the five above.
nlohmann::json all_specs();
// The entries of all_specs() the grant unlocks, in catalogue order, then read_tool_result when
// anything was kept.
nlohmann::json tools_for_grant(const std::vector<capability::Capability> &grant);
// True when tools_for_grant(grant) holds `tool` (exact comparison).
bool grant_allows(const std::vector<capability::Capability> &grant, std::string_view tool);
// The name when it is one of the five tools above.
std::optional<std::string> classify_scheduler_tool(std::string_view name);

// "{tool} is not in this run's grant. ..." — the model is told not to try again.
std::string not_in_grant(std::string_view tool);

// One call of a scheduler tool for the run named by job id, grant and run id (the interactive
// coach passes an empty grant, so every tool is refused). Answers the tool's text; a failure
// throws lumora::Error with the error text the model reads.
std::string execute_scheduler_tool(std::string_view name, const nlohmann::json &args,
                                   const db::Database &db, std::string_view job_id,
                                   const std::vector<capability::Capability> &grant,
                                   std::int64_t run_id);

std::int64_t clamp_range_days(std::int64_t days);
// Throws the refusal when more than kMaxCardsPerCall cards are asked for.
void check_card_batch(std::size_t count);
std::string render_due_counts(std::uint32_t count);
std::string render_learner_stats(const db::models::DashboardData &data, std::int64_t days);

// A card for `target_word` in the cue, stamped with the job's id; `now_ms` is its creation time.
// True when created, false when the same word and cue already had a card. Offsets and the surface
// form refer to the cue text as stored, even where lower-casing changes a letter's byte length.
// Throws lumora::Error with the item's reason otherwise.
bool insert_card_for_job(const db::Database &db, const db::models::Subtitle &cue,
                         std::string_view target_word, std::string_view job_id,
                         std::int64_t now_ms);

} // namespace lumora::scheduler::tools
