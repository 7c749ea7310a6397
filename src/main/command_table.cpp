#include "main/command_table.hpp"

#include "commands/backup.hpp"
#include "commands/card_audio.hpp"
#include "commands/card_organize.hpp"
#include "commands/connectors.hpp"
#include "commands/conversations.hpp"
#include "commands/dashboard.hpp"
#include "commands/example_batch.hpp"
#include "commands/generation.hpp"
#include "commands/instant_shadow.hpp"
#include "commands/language.hpp"
#include "commands/learner.hpp"
#include "commands/learner_model.hpp"
#include "commands/learner_signals.hpp"
#include "commands/llm.hpp"
#include "commands/media.hpp"
#include "commands/memory.hpp"
#include "commands/models.hpp"
#include "commands/notes_vocab.hpp"
#include "commands/notify.hpp"
#include "commands/orchestrate.hpp"
#include "commands/plugins.hpp"
#include "commands/pronunciation.hpp"
#include "commands/prosody.hpp"
#include "commands/provider.hpp"
#include "commands/recording.hpp"
#include "commands/remote_text.hpp"
#include "commands/scheduler_cmds.hpp"
#include "commands/scheduler_run.hpp"
#include "commands/sentence_cards.hpp"
#include "commands/settings.hpp"
#include "commands/shell.hpp"
#include "commands/skills.hpp"
#include "commands/speakers.hpp"
#include "commands/state.hpp"
#include "commands/study_cards.hpp"
#include "commands/study_queue_cmds.hpp"
#include "commands/subtitles.hpp"
#include "commands/table.hpp"
#include "commands/tool_permissions_cmds.hpp"
#include "commands/vocab_cards.hpp"
#include "commands/vocab_content.hpp"
#include "commands/vocab_nlp.hpp"
#include "commands/voice_archive.hpp"
#include "commands/voice_chat.hpp"
#include "commands/voice_input.hpp"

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
