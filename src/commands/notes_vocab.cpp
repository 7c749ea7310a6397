/*
 * Offers a note's HTML to Markdown conversion and a video's vocabulary list as commands, each
 * passing its work straight on to the converter or the database.
 */
#include "commands/notes_vocab.hpp"

#include "commands/records.hpp"
#include "commands/table.hpp"
#include "db/vocab_list.hpp"
#include "html_md/html_md.hpp"

namespace lumora::commands::notes_vocab {

std::string study_note_html_to_markdown(const std::string &html) {
    return html_md::html_to_markdown(html);
}

std::vector<db::models::VocabEntry> get_vocabulary(AppState &state, std::int64_t video_id) {
    return record_step([&] { return db::get_vocabulary(state.db, video_id); });
}

} // namespace lumora::commands::notes_vocab

namespace lumora::commands {

std::vector<CommandSpec> notes_vocab_commands() {
    using namespace notes_vocab;
    // The names in each list match the function's parameters by position, so a changed signature
    // needs the same change here.
    return {
        {"study_note_html_to_markdown", Sync, FailureType::None,
         handler(&study_note_html_to_markdown, {"html"})},
        {"get_vocabulary", Async, FailureType::CommandError,
         handler(&get_vocabulary, {"state", "videoId"})},
    };
}

} // namespace lumora::commands
