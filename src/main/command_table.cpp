#include "main/command_table.hpp"

#include "commands/backup.hpp"
#include "commands/words/card_audio.hpp"
#include "commands/cards/card_organize.hpp"
#include "commands/connectors/connectors.hpp"
#include "commands/progress/conversations.hpp"
#include "commands/progress/dashboard.hpp"
#include "commands/words/example_batch.hpp"
#include "commands/speech/generation.hpp"
#include "commands/pronunciation/instant_shadow.hpp"
#include "commands/progress/language.hpp"
#include "commands/progress/learner.hpp"
#include "commands/progress/learner_model.hpp"
#include "commands/progress/learner_signals.hpp"
#include "commands/providers/llm.hpp"
#include "commands/media/media.hpp"
#include "commands/search.hpp"
#include "commands/speech/models.hpp"
#include "commands/words/notes_vocab.hpp"
#include "commands/scheduler/notify.hpp"
#include "commands/coach/orchestrate.hpp"
#include "commands/connectors/plugins.hpp"
#include "commands/pronunciation/pronunciation.hpp"
#include "commands/pronunciation/prosody.hpp"
#include "commands/providers/provider.hpp"
#include "commands/pronunciation/recording.hpp"
#include "commands/coach/remote_text.hpp"
#include "commands/scheduler/scheduler_cmds.hpp"
#include "commands/scheduler/scheduler_run.hpp"
#include "commands/cards/sentence_cards.hpp"
#include "commands/db.hpp"
#include "commands/shell/shell.hpp"
#include "commands/connectors/skills.hpp"
#include "commands/subtitles/speakers.hpp"
#include "commands/state.hpp"
#include "commands/cards/study_cards.hpp"
#include "commands/cards/study_queue_cmds.hpp"
#include "commands/subtitles/subtitles.hpp"
#include "commands/table.hpp"
#include "commands/coach/tool_permissions_cmds.hpp"
#include "commands/cards/vocab_cards.hpp"
#include "commands/words/vocab_content.hpp"
#include "commands/words/vocab_nlp.hpp"
#include "commands/voice/voice_archive.hpp"
#include "commands/voice/voice_chat.hpp"
#include "commands/voice/voice_input.hpp"

namespace lumora::main {

using commands::CommandSpec;

std::vector<CommandSpec> command_table() {
    std::vector<CommandSpec> table;
    auto add = [&table](std::vector<CommandSpec> area) {
        for (auto &spec : area)
            table.push_back(std::move(spec));
    };
    add(commands::shell_commands());
    add(commands::settings_commands());
    add(commands::backup_commands());
    add(commands::media_commands());
    add(commands::subtitles_commands());
    add(commands::speakers_commands());
    add(commands::generation_commands());
    add(commands::models_commands());
    add(commands::learner_commands());
    add(commands::study_cards_commands());
    add(commands::vocab_cards_commands());
    add(commands::prosody_commands());
    add(commands::recording_commands());
    add(commands::notes_vocab_commands());
    add(commands::provider_commands());
    add(commands::instant_shadow_commands());
    add(commands::dashboard_commands());
    add(commands::sentence_cards_commands());
    add(commands::study_queue_commands());
    add(commands::learner_model_commands());
    add(commands::conversations_commands());
    add(commands::pronunciation_commands());
    add(commands::card_organize_commands());
    add(commands::voice_chat_commands());
    add(commands::voice_input_commands());
    add(commands::voice_archive_commands());
    add(commands::vocab_nlp_commands());
    add(commands::vocab_content_commands());
    add(commands::example_batch_commands());
    add(commands::notify_commands());
    add(commands::scheduler_commands());
    add(commands::scheduler_run_commands());
    add(commands::language_commands());
    add(commands::learner_signals_commands());
    add(commands::llm_commands());
    add(commands::memory_commands());
    add(commands::orchestrate_commands());
    add(commands::tool_permissions_commands());
    add(commands::skills_commands());
    add(commands::connectors_commands());
    add(commands::plugins_commands());
    add(commands::remote_text_commands());
    add(commands::card_audio_commands());
    return table;
}

} // namespace lumora::main
