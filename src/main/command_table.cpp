/*
 * Joins the command tables bound by the areas into one list for the whole program. area_tables
 * calls the areas' table functions in a fixed order and gathers their results into one group per
 * area; command_table then flattens the groups into the list that the command-line program gives
 * its registry and the desktop program its window host. Both build their result afresh on each
 * call and keep no state, so the caller owns what it gets. A new area needs an enumerator, a case
 * in area_name and its own add lines, kept next to each other.
 */
#include "main/command_table.hpp"

#include "commands/backup.hpp"
#include "commands/cards/card_organize.hpp"
#include "commands/cards/sentence_cards.hpp"
#include "commands/cards/study_cards.hpp"
#include "commands/cards/study_queue_cmds.hpp"
#include "commands/cards/vocab_cards.hpp"
#include "commands/coach/orchestrate.hpp"
#include "commands/coach/remote_text.hpp"
#include "commands/coach/tool_permissions_cmds.hpp"
#include "commands/connectors/connectors.hpp"
#include "commands/connectors/plugins.hpp"
#include "commands/connectors/skills.hpp"
#include "commands/db.hpp"
#include "commands/library/content_lang_cmds.hpp"
#include "commands/library/library.hpp"
#include "commands/media/media.hpp"
#include "commands/progress/conversations.hpp"
#include "commands/progress/dashboard.hpp"
#include "commands/progress/language.hpp"
#include "commands/progress/learner.hpp"
#include "commands/progress/learner_model.hpp"
#include "commands/progress/learner_signals.hpp"
#include "commands/pronunciation/instant_shadow.hpp"
#include "commands/pronunciation/pronunciation.hpp"
#include "commands/pronunciation/prosody.hpp"
#include "commands/pronunciation/recording.hpp"
#include "commands/providers/llm.hpp"
#include "commands/providers/provider.hpp"
#include "commands/scheduler/notify.hpp"
#include "commands/scheduler/scheduler_cmds.hpp"
#include "commands/scheduler/scheduler_run.hpp"
#include "commands/search.hpp"
#include "commands/shell/links.hpp"
#include "commands/shell/shell.hpp"
#include "commands/speech/generation.hpp"
#include "commands/speech/models.hpp"
#include "commands/subtitles/speakers.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "commands/voice/voice_archive.hpp"
#include "commands/voice/voice_chat.hpp"
#include "commands/voice/voice_input.hpp"
#include "commands/words/card_audio.hpp"
#include "commands/words/example_batch_cmds.hpp"
#include "commands/words/notes_vocab.hpp"
#include "commands/words/vocab_content.hpp"
#include "commands/words/vocab_nlp.hpp"

namespace lumora::main {

using commands::CommandSpec;

// The switch has no default, so a compiler that warns about unhandled enumerators can point at an
// area added without a name. The views refer to string literals and stay valid for the life of the
// process.
std::string_view area_name(Area area) {
    switch (area) {
    case Area::Db:
        return "db";
    case Area::Backup:
        return "backup";
    case Area::Media:
        return "media";
    case Area::Shell:
        return "shell";
    case Area::Library:
        return "library";
    case Area::Subtitles:
        return "subtitles";
    case Area::Speech:
        return "speech";
    case Area::Providers:
        return "providers";
    case Area::Search:
        return "search";
    case Area::Voice:
        return "voice";
    case Area::Progress:
        return "progress";
    case Area::Cards:
        return "cards";
    case Area::Words:
        return "words";
    case Area::Pronunciation:
        return "pronunciation";
    case Area::Connectors:
        return "connectors";
    case Area::Coach:
        return "coach";
    case Area::Scheduler:
        return "scheduler";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast, since each
    // enumerator returns above.
    return "?";
}

// The order of the add lines is the order of the result, and so of command_table too. Names are
// not compared here: a name bound in two tables would appear twice.
std::vector<AreaTable> area_tables() {
    std::vector<AreaTable> out;
    auto add = [&out](Area area, std::vector<CommandSpec> table) {
        // Only the last group is looked at, so just neighbouring adds of one area merge: the links
        // and shell tables, added in a row, share one Shell group, but a Shell line placed after
        // the Library ones would open a second. The empty test comes first because back() needs an
        // element.
        if (out.empty() || out.back().area != area)
            out.push_back({area, {}});
        // The table was taken by value, so its specs can be moved out instead of copied. An empty
        // table still leaves its area a group, with no commands in it.
        for (auto &spec : table)
            out.back().commands.push_back(std::move(spec));
    };
    // The tag given here decides a command's area, not the name of the function that supplies it:
    // settings_commands count as Db and memory_commands as Search.
    add(Area::Db, commands::settings_commands());
    add(Area::Backup, commands::backup_commands());
    add(Area::Media, commands::media_commands());
    add(Area::Shell, commands::links_commands());
    add(Area::Shell, commands::shell_commands());
    add(Area::Library, commands::content_lang_commands());
    add(Area::Library, commands::library_commands());
    add(Area::Subtitles, commands::speakers_commands());
    add(Area::Subtitles, commands::subtitles_commands());
    add(Area::Speech, commands::generation_commands());
    add(Area::Speech, commands::models_commands());
    add(Area::Providers, commands::llm_commands());
    add(Area::Providers, commands::provider_commands());
    add(Area::Search, commands::memory_commands());
    add(Area::Voice, commands::voice_archive_commands());
    add(Area::Voice, commands::voice_chat_commands());
    add(Area::Voice, commands::voice_input_commands());
    add(Area::Progress, commands::conversations_commands());
    add(Area::Progress, commands::dashboard_commands());
    add(Area::Progress, commands::language_commands());
    add(Area::Progress, commands::learner_commands());
    add(Area::Progress, commands::learner_model_commands());
    add(Area::Progress, commands::learner_signals_commands());
    add(Area::Cards, commands::card_organize_commands());
    add(Area::Cards, commands::sentence_cards_commands());
    add(Area::Cards, commands::study_cards_commands());
    add(Area::Cards, commands::study_queue_commands());
    add(Area::Cards, commands::vocab_cards_commands());
    add(Area::Words, commands::card_audio_commands());
    add(Area::Words, commands::example_batch_commands());
    add(Area::Words, commands::notes_vocab_commands());
    add(Area::Words, commands::vocab_content_commands());
    add(Area::Words, commands::vocab_nlp_commands());
    add(Area::Pronunciation, commands::instant_shadow_commands());
    add(Area::Pronunciation, commands::pronunciation_commands());
    add(Area::Pronunciation, commands::prosody_commands());
    add(Area::Pronunciation, commands::recording_commands());
    add(Area::Connectors, commands::connectors_commands());
    add(Area::Connectors, commands::plugins_commands());
    add(Area::Connectors, commands::skills_commands());
    add(Area::Coach, commands::orchestrate_commands());
    add(Area::Coach, commands::remote_text_commands());
    add(Area::Coach, commands::tool_permissions_commands());
    add(Area::Scheduler, commands::notify_commands());
    add(Area::Scheduler, commands::scheduler_commands());
    add(Area::Scheduler, commands::scheduler_run_commands());
    return out;
}

// The areas are dropped here; a caller that needs to know which area binds a command has to go
// through area_tables.
std::vector<CommandSpec> command_table() {
    std::vector<CommandSpec> table;
    // The range-for keeps the returned vector alive until the loop ends, and the non-const
    // references allow its specs to be moved out.
    for (auto &area : area_tables())
        for (auto &spec : area.commands)
            table.push_back(std::move(spec));
    return table;
}

} // namespace lumora::main
