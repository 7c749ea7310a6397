/*
 * Converts scheduled actions to and from their JSON text and turns the results of running them
 * into a title and a Markdown body. Reading picks the variant by the "action" tag and then decodes
 * the members that variant needs; writing emits the same tags and member names, so the two must
 * change together. The render functions do no work of their own: they take finished results and
 * only format them. A backup that was not made is reported by throwing instead of by an outcome.
 */
#include "scheduler/actions.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_decode.hpp"
#include "base/utf8.hpp"
#include "scheduler/json_read.hpp"

namespace lumora::scheduler::actions {

namespace {

using commands::Decode;
using commands::DecodeError;

// Looks the member up with find, because operator[] on a const object requires the key to exist. A
// missing key is named in the error: {"action":"weekly_summary"} fails with "missing field
// `range_days`".
std::int64_t own_member(const nlohmann::json &v, const char *key) {
    auto it = v.find(key);
    if (it == v.end())
        throw DecodeError(std::string("missing field `") + key + "`");
    return Decode<std::int64_t>::from(*it);
}

// The tag is decoded before the other members, so an unknown action is reported as such whatever
// else the object holds. Members the chosen variant doesn't use are ignored, and numbers are kept
// as decoded, with no range check.
AppAction from_value(const nlohmann::json &v) {
    if (!v.is_object())
        commands::mismatch(v, "an action object");
    auto tag = v.find("action");
    if (tag == v.end())
        throw DecodeError("missing field `action`");
    const auto name = Decode<std::string>::from(*tag);
    if (name == "review_due_report")
        return ReviewDueReport{};
    if (name == "weekly_summary")
        return WeeklySummary{own_member(v, "range_days")};
    if (name == "db_backup")
        return DbBackup{};
    if (name == "generate_missing_subtitles")
        return GenerateMissingSubtitles{own_member(v, "max_items")};
    throw DecodeError("unknown variant `" + name +
                      "`, expected one of `review_due_report`, `weekly_summary`, `db_backup`, "
                      "`generate_missing_subtitles`");
}

} // namespace

std::string to_json_text(const AppAction &a) {
    return std::visit(
        [](const auto &v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The types are told apart at compile time. The last branch takes whatever remains, so
            // a new variant needs its own branch here as well as its tag in from_value. In the fmt
            // strings doubled braces yield single ones: 7 days gives
            // {"action":"weekly_summary","range_days":7}.
            if constexpr (std::is_same_v<T, ReviewDueReport>)
                return R"({"action":"review_due_report"})";
            else if constexpr (std::is_same_v<T, WeeklySummary>)
                return fmt::format(R"({{"action":"weekly_summary","range_days":{}}})",
                                   v.range_days);
            else if constexpr (std::is_same_v<T, DbBackup>)
                return R"({"action":"db_backup"})";
            else
                return fmt::format(R"({{"action":"generate_missing_subtitles","max_items":{}}})",
                                   v.max_items);
        },
        a);
}

AppAction parse_action(std::string_view text) { return read_strict(text, from_value); }

// Keeps a run between one and three videos: 0 and negative numbers become 1, 2 stays, 10 becomes
// 3. Parsing doesn't apply this, so the stored number can lie outside the range.
std::int64_t clamp_subtitle_items(std::int64_t max_items) {
    return std::clamp<std::int64_t>(max_items, 1, 3);
}

// Zero has its own wording; otherwise only the noun depends on the count, giving "1 card due" and
// "2 cards due".
ActionOutcome render_due_report(std::uint32_t count) {
    if (count == 0)
        return {"Nothing due", "# Review queue\n\nNothing is due right now."};
    const char *word = count == 1 ? "card" : "cards";
    return {fmt::format("{} {} due", count, word),
            fmt::format("# Review queue\n\n{} {} waiting for review.", count, word)};
}

// The range appears only in the heading; the figures are printed as passed in, so they must
// already cover that range. The score line is left out when there is no average, so that a missing
// score doesn't read as 0.
ActionOutcome render_weekly_summary(const db::models::DashboardData &f, std::int64_t range_days) {
    std::string body = fmt::format("# Study summary — last {} days\n\n", range_days);
    body += fmt::format("- Current streak: {} days\n", f.streak_days);
    body += fmt::format("- Best streak: {} days\n", f.best_streak);
    body += fmt::format("- Vocabulary reviews: {}\n", f.vocab_review_count);
    body += fmt::format("- Vuverodiv reviews: {}\n", f.shadow_review_count);
    body += fmt::format("- Dictation attempts: {}\n", f.dictation_count);
    body += fmt::format("- Active watch time: {} minutes\n", f.watch_total_ms / 60'000);
    // Fixed notation with no decimals rounds an exact half to the even neighbour.
    if (f.avg_pron_score)
        body += fmt::format("- Average pronunciation score: {:.0f}\n", *f.avg_pron_score);
    return {fmt::format("Study summary — {} day streak", f.streak_days), std::move(body)};
}

ActionOutcome
render_subtitle_run(const std::vector<std::pair<std::int64_t, std::string>> &generated,
                    const std::vector<std::pair<std::int64_t, std::string>> &failed) {
    auto list = [](const std::vector<std::pair<std::int64_t, std::string>> &videos) {
        std::string out;
        for (const auto &[id, title] : videos)
            out += fmt::format("- {} (video {})\n", title, id);
        return out;
    };
    // The order decides the report: with one video generated and two failed, the title counts 1
    // and the body lists only the generated one. Failures are listed when nothing was generated,
    // and both lists empty means there was nothing to do.
    if (!generated.empty())
        return {fmt::format("Generated subtitles for {} video(s)", generated.size()),
                "# Subtitles\n\nGenerated for:\n" + list(generated)};
    if (!failed.empty())
        return {"No subtitles generated",
                "# Subtitles\n\nTranscription failed for:\n" + list(failed)};
    return {"No videos needed subtitles",
            "# Subtitles\n\nEvery video in the library already has subtitles."};
}

ActionOutcome render_backup(const backup::AutoBackupOutcome &outcome) {
    if (const auto *created = std::get_if<backup::Created>(&outcome)) {
        std::string name = created->path.filename().native();
        // A file name can hold arbitrary bytes, and a path ending in a separator has an empty one.
        // Both fall back to a plain word, which keeps the body valid UTF-8.
        if (name.empty() || !utf8::is_valid(name))
            name = "backup";
        return {"Backup created", fmt::format("# Backup\n\nWrote `{}`.", name)};
    }
    // Both remaining results leave as exceptions, so a caller gets an outcome only when a file was
    // written. The damage text is appended to tell an unhealthy database from a backup that simply
    // wasn't due.
    if (const auto *skipped = std::get_if<backup::SkippedUnhealthy>(&outcome))
        throw Error("backup skipped: database failed its integrity check: " + skipped->damage);
    throw Error(kBackupNotDue);
}

} // namespace lumora::scheduler::actions
