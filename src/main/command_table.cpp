#include "main/command_table.hpp"

#include "auth_store.hpp"
#include "backup.hpp"
#include "commands/content_lang_cmds.hpp"
#include "commands/media.hpp"
#include "commands/settings.hpp"
#include "commands/speakers.hpp"
#include "commands/state.hpp"
#include "logging.hpp"
#include "oauth_loopback.hpp"

namespace lumora::main {

using commands::handler;
using commands::CommandKind;
using commands::FailureType;
constexpr auto Sync = CommandKind::Sync;
constexpr auto Async = CommandKind::Async;

namespace {
// The stored string, or JSON null when nothing is stored.
nlohmann::json auth_token_get(App& app, std::string key) {
    auto v = auth_store::auth_token_get(app, key);
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
} // namespace

std::vector<commands::CommandSpec> command_table() {
    (void)Async;
    return {
        // Application shell
        {"log_frontend_error", Sync, FailureType::None, handler(&logging::log_frontend_error, {"message"})},
        {"reveal_logs_dir", Sync, FailureType::Text, handler(&logging::reveal_logs_dir, {"app"})},
        {"auth_token_get", Sync, FailureType::Text, handler(&auth_token_get, {"app", "key"})},
        {"auth_token_set", Sync, FailureType::Text, handler(&auth_store::auth_token_set, {"app", "key", "value"})},
        {"auth_token_clear", Sync, FailureType::Text, handler(&auth_store::auth_token_clear, {"app", "key"})},
        {"oauth_start_loopback", Sync, FailureType::Text, handler(&oauth_loopback::oauth_start_loopback, {"app"})},
        // Settings, diagnostics and study languages
        {"clear_cloud_token_cache", Sync, FailureType::None, handler(&commands::settings::clear_cloud_token_cache)},
        {"setting_get", Async, FailureType::CommandError, handler(&commands::settings::setting_get, {"state", "key"})},
        {"setting_set", Async, FailureType::CommandError, handler(&commands::settings::setting_set, {"state", "key", "value"})},
        {"sqlite_perf_enable", Async, FailureType::None, handler(&commands::settings::sqlite_perf_enable, {"enabled"})},
        {"sqlite_diagnostics", Async, FailureType::CommandError, handler(&commands::settings::sqlite_diagnostics, {"state"})},
        {"content_langs", Async, FailureType::None, handler(&commands::content_lang_cmds::content_langs)},
        {"resolve_study_lang", Async, FailureType::None, handler(&commands::content_lang_cmds::resolve_study_lang, {"state", "videoId"})},
        {"video_set_study_lang", Async, FailureType::CommandError, handler(&commands::content_lang_cmds::video_set_study_lang, {"state", "videoId", "lang"})},
        // Backup and restore
        {"backup_create", Async, FailureType::Text, handler(&backup::backup_create, {"app", "state", "destPath"})},
        {"backup_restore", Async, FailureType::Text, handler(&backup::backup_restore, {"app", "srcPath"})},
        // Media library
        {"open_video", Async, FailureType::CommandError, handler(&commands::media::open_video, {"state", "videoPath", "srtPath"})},
        // Speakers and their entities
        {"list_speakers", Async, FailureType::CommandError, handler(&commands::speakers::list_speakers, {"state"})},
        {"create_speaker", Async, FailureType::CommandError, handler(&commands::speakers::create_speaker, {"state", "input"})},
        {"update_speaker", Async, FailureType::CommandError, handler(&commands::speakers::update_speaker, {"state", "id", "patch"})},
        {"set_speaker_pinned", Async, FailureType::CommandError, handler(&commands::speakers::set_speaker_pinned, {"state", "id", "pinned"})},
        {"delete_speaker", Async, FailureType::CommandError, handler(&commands::speakers::delete_speaker, {"state", "id"})},
        {"set_speaker_image", Async, FailureType::CommandError, handler(&commands::speakers::set_speaker_image, {"state", "speakerId", "bytes"})},
        {"clear_speaker_image", Async, FailureType::CommandError, handler(&commands::speakers::clear_speaker_image, {"state", "speakerId"})},
        {"get_speaker_media", Async, FailureType::CommandError, handler(&commands::speakers::get_speaker_media, {"state", "speakerId"})},
        {"merge_speakers", Async, FailureType::CommandError, handler(&commands::speakers::merge_speakers, {"state", "sourceId", "targetId"})},
        {"list_entities", Async, FailureType::CommandError, handler(&commands::speakers::list_entities, {"state", "videoId"})},
        {"update_entity", Async, FailureType::CommandError, handler(&commands::speakers::update_entity, {"state", "id", "patch"})},
        {"attach_speaker_to_media", Async, FailureType::CommandError, handler(&commands::speakers::attach_speaker_to_media, {"state", "videoId", "speakerId"})},
        {"detach_entity", Async, FailureType::CommandError, handler(&commands::speakers::detach_entity, {"state", "videoId", "entityId"})},
        {"merge_entities", Async, FailureType::CommandError, handler(&commands::speakers::merge_entities, {"state", "videoId", "sourceId", "targetId"})},
        {"reassign_entity_cues", Async, FailureType::CommandError, handler(&commands::speakers::reassign_entity_cues, {"state", "videoId", "sourceId", "targetId"})},
        {"set_subtitle_entity", Async, FailureType::CommandError, handler(&commands::speakers::set_subtitle_entity, {"state", "subtitleId", "entityId"})},
    };
}

} // namespace lumora::main
