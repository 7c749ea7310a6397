#include "main/command_table.hpp"

#include "backup/backup.hpp"
#include "commands/content_lang_cmds.hpp"
#include "commands/generation.hpp"
#include "commands/regroup.hpp"
#include "commands/cloud_generation.hpp"
#include "commands/conversion.hpp"
#include "commands/library.hpp"
#include "commands/links.hpp"
#include "commands/media.hpp"
#include "commands/models.hpp"
#include "commands/sections.hpp"
#include "commands/scrub_preview.hpp"
#include "commands/settings.hpp"
#include "commands/shell.hpp"
#include "commands/speakers.hpp"
#include "commands/state.hpp"
#include "commands/subtitle_files.hpp"
#include "commands/subtitles.hpp"
#include "commands/tracks.hpp"
#include "commands/waveform.hpp"
#include "shell/sample.hpp"

namespace lumora::main {

using commands::handler;
using commands::CommandKind;
using commands::FailureType;
constexpr auto Sync = CommandKind::Sync;
constexpr auto Async = CommandKind::Async;

std::vector<commands::CommandSpec> command_table() {
    auto table = commands::shell_commands();
    std::vector<commands::CommandSpec> rest = {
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
        {"get_all_videos", Async, FailureType::CommandError, handler(&commands::library::get_all_videos, {"state"})},
        {"get_video_by_id", Async, FailureType::CommandError, handler(&commands::library::get_video_by_id, {"state", "videoId"})},
        {"set_video_title", Async, FailureType::CommandError, handler(&commands::library::set_video_title, {"state", "videoId", "title"})},
        {"find_relink_candidate", Async, FailureType::CommandError, handler(&commands::library::find_relink_candidate, {"state", "newPath"})},
        {"relink_video", Async, FailureType::CommandError, handler(&commands::library::relink_video, {"state", "videoId", "newPath"})},
        {"list_folders", Async, FailureType::CommandError, handler(&commands::library::list_folders, {"state"})},
        {"create_folder", Async, FailureType::CommandError, handler(&commands::library::create_folder, {"state", "name", "color"})},
        {"rename_folder", Async, FailureType::CommandError, handler(&commands::library::rename_folder, {"state", "folderId", "name"})},
        {"delete_folder", Async, FailureType::CommandError, handler(&commands::library::delete_folder, {"state", "folderId"})},
        {"set_video_folder", Async, FailureType::CommandError, handler(&commands::library::set_video_folder, {"state", "videoId", "folderId"})},
        {"set_videos_folder", Async, FailureType::CommandError, handler(&commands::library::set_videos_folder, {"state", "videoIds", "folderId"})},
        {"list_labels", Async, FailureType::CommandError, handler(&commands::library::list_labels, {"state"})},
        {"create_label", Async, FailureType::CommandError, handler(&commands::library::create_label, {"state", "name", "color"})},
        {"rename_label", Async, FailureType::CommandError, handler(&commands::library::rename_label, {"state", "labelId", "name"})},
        {"set_label_color", Async, FailureType::CommandError, handler(&commands::library::set_label_color, {"state", "labelId", "color"})},
        {"delete_label", Async, FailureType::CommandError, handler(&commands::library::delete_label, {"state", "labelId"})},
        {"set_label_order", Async, FailureType::CommandError, handler(&commands::library::set_label_order, {"state", "labelIds"})},
        {"add_label_to_video", Async, FailureType::CommandError, handler(&commands::library::add_label_to_video, {"state", "videoId", "labelId"})},
        {"remove_label_from_video", Async, FailureType::CommandError, handler(&commands::library::remove_label_from_video, {"state", "videoId", "labelId"})},
        {"add_label_to_videos", Async, FailureType::CommandError, handler(&commands::library::add_label_to_videos, {"state", "videoIds", "labelId"})},
        {"remove_label_from_videos", Async, FailureType::CommandError, handler(&commands::library::remove_label_from_videos, {"state", "videoIds", "labelId"})},
        {"get_deletion_impact", Async, FailureType::CommandError, handler(&commands::library::get_deletion_impact, {"state", "videoId"})},
        {"delete_video", Async, FailureType::CommandError, handler(&commands::library::delete_video, {"state", "videoId", "mode", "confirmed"})},
        {"convert_webm_to_mp4", Async, FailureType::CommandError, handler(&commands::conversion::convert_webm_to_mp4, {"state", "videoId", "webmPath"})},
        {"export_media_clip", Async, FailureType::CommandError, handler(&commands::conversion::export_media_clip, {"state", "picked", "videoPath", "startMs", "endMs", "outPath", "asVideo"})},
        {"get_video_fps", Async, FailureType::None, handler(&commands::conversion::get_video_fps, {"videoPath"})},
        {"analyze_loudness", Async, FailureType::CommandError, handler(&commands::conversion::analyze_loudness, {"state", "inputPath"})},
        {"list_video_sections", Async, FailureType::CommandError, handler(&commands::sections::list_video_sections, {"state", "videoId"})},
        {"set_video_sections", Async, FailureType::CommandError, handler(&commands::sections::set_video_sections, {"state", "videoId", "sections"})},
        {"get_media_info", Async, FailureType::CommandError, handler(&commands::sections::get_media_info, {"state", "videoId"})},
        {"get_video_subtitle_appearance", Async, FailureType::CommandError, handler(&commands::library::get_video_subtitle_appearance, {"state", "videoId"})},
        {"set_video_subtitle_appearance", Async, FailureType::CommandError, handler(&commands::library::set_video_subtitle_appearance, {"state", "videoId", "appearance"})},
        {"open_url", Async, FailureType::CommandError, handler(&commands::links::open_url, {"picked", "url"})},
        {"save_text_dialog", Async, FailureType::CommandError, handler(&commands::links::save_text_dialog, {"app", "picked", "defaultName", "content", "filters"})},
        {"import_sample", Async, FailureType::CommandError, handler(&commands::media::import_sample, {"state"})},
        {"get_waveform", Async, FailureType::CommandError, handler(&commands::waveform::get_waveform, {"state", "videoId", "videoPath"})},
        {"get_waveform_zoom", Async, FailureType::CommandError, handler(&commands::waveform::get_waveform_zoom, {"videoId", "videoPath", "targetSamplesPerPeak"})},
        {"get_waveform_view_mode", Async, FailureType::CommandError, handler(&commands::waveform::get_waveform_view_mode, {"state", "videoId"})},
        {"set_waveform_view_mode", Async, FailureType::CommandError, handler(&commands::waveform::set_waveform_view_mode, {"state", "videoId", "mode"})},
        {"get_pitch_contour", Async, FailureType::CommandError, handler(&commands::waveform::get_pitch_contour, {"videoId", "videoPath"})},
        {"get_spectrogram", Async, FailureType::CommandError, handler(&commands::waveform::get_spectrogram, {"videoId", "videoPath"})},
        {"ensure_scrub_sprite", Async, FailureType::CommandError, handler(&commands::scrub_preview::ensure_scrub_sprite, {"state", "videoId", "videoPath"})},
        // Subtitles, tracks and word timings
        {"get_subtitles", Async, FailureType::CommandError, handler(&commands::subtitles::get_subtitles, {"state", "videoId"})},
        {"create_subtitle", Async, FailureType::CommandError, handler(&commands::subtitles::create_subtitle, {"state", "videoId", "startTime", "endTime", "text", "entityId"})},
        {"update_subtitle", Async, FailureType::CommandError, handler(&commands::subtitles::update_subtitle, {"state", "subtitleId", "text", "startTime", "endTime", "speaker"})},
        {"delete_subtitle", Async, FailureType::CommandError, handler(&commands::subtitles::delete_subtitle, {"state", "subtitleId"})},
        {"delete_subtitles_batch", Async, FailureType::CommandError, handler(&commands::subtitles::delete_subtitles_batch, {"state", "subtitleIds"})},
        {"delete_subtitles", Async, FailureType::CommandError, handler(&commands::subtitles::delete_subtitles, {"state", "videoId"})},
        {"split_subtitle", Async, FailureType::CommandError, handler(&commands::subtitles::split_subtitle, {"state", "subtitleId", "splitTime", "leftText", "rightText"})},
        {"merge_subtitles", Async, FailureType::CommandError, handler(&commands::subtitles::merge_subtitles, {"state", "subtitleIds"})},
        {"duplicate_subtitle", Async, FailureType::CommandError, handler(&commands::subtitles::duplicate_subtitle, {"state", "subtitleId", "gapMs"})},
        {"update_subtitle_note", Async, FailureType::CommandError, handler(&commands::subtitles::update_subtitle_note, {"state", "subtitleId", "note"})},
        {"update_subtitle_marker", Async, FailureType::CommandError, handler(&commands::subtitles::update_subtitle_marker, {"state", "subtitleId", "color"})},
        {"update_subtitle_highlights", Async, FailureType::CommandError, handler(&commands::subtitles::update_subtitle_highlights, {"state", "subtitleId", "highlights"})},
        {"count_vocab_cards_for_subtitles", Async, FailureType::CommandError, handler(&commands::subtitles::count_vocab_cards_for_subtitles, {"state", "subtitleIds"})},
        {"import_subtitles", Async, FailureType::CommandError, handler(&commands::subtitles::import_subtitles, {"state", "videoId", "cues", "sourceTitle"})},
        {"set_secondary_subtitles", Async, FailureType::CommandError, handler(&commands::subtitles::set_secondary_subtitles, {"state", "videoId", "entries", "replaceAll"})},
        {"clear_secondary_subtitles", Async, FailureType::CommandError, handler(&commands::subtitles::clear_secondary_subtitles, {"state", "videoId"})},
        {"list_subtitle_tracks", Async, FailureType::CommandError, handler(&commands::tracks::list_subtitle_tracks, {"state", "videoId"})},
        {"add_subtitle_track", Async, FailureType::CommandError, handler(&commands::tracks::add_subtitle_track, {"state", "videoId", "name", "source", "lang", "cues", "asSecond"})},
        {"update_subtitle_track_cues", Async, FailureType::CommandError, handler(&commands::tracks::update_subtitle_track_cues, {"state", "trackId", "cues"})},
        {"delete_subtitle_track", Async, FailureType::CommandError, handler(&commands::tracks::delete_subtitle_track, {"state", "trackId"})},
        {"rename_subtitle_track", Async, FailureType::CommandError, handler(&commands::tracks::rename_subtitle_track, {"state", "trackId", "name"})},
        {"move_subtitle_track", Async, FailureType::CommandError, handler(&commands::tracks::move_subtitle_track, {"state", "trackId", "up"})},
        {"get_main_track_name", Async, FailureType::CommandError, handler(&commands::tracks::get_main_track_name, {"state", "videoId"})},
        {"set_second_subtitle_track", Async, FailureType::CommandError, handler(&commands::tracks::set_second_subtitle_track, {"state", "trackId"})},
        {"clear_second_subtitle_track", Async, FailureType::CommandError, handler(&commands::tracks::clear_second_subtitle_track, {"state", "videoId"})},
        {"promote_track_to_main", Async, FailureType::CommandError, handler(&commands::tracks::promote_track_to_main, {"state", "trackId"})},
        {"list_words", Async, FailureType::CommandError, handler(&commands::subtitles::list_words, {"state", "videoId"})},
        {"update_word_timing", Async, FailureType::CommandError, handler(&commands::subtitles::update_word_timing, {"state", "wordId", "startMs", "endMs"})},
        {"delete_word", Async, FailureType::CommandError, handler(&commands::subtitles::delete_word, {"state", "wordId"})},
        {"pick_text_file", Async, FailureType::CommandError, handler(&commands::subtitle_files::pick_text_file, {"app", "picked", "filters"})},
        {"read_subtitle_file", Async, FailureType::CommandError, handler(&commands::subtitle_files::read_subtitle_file, {"picked", "path"})},
        {"stash_failed_translation", Async, FailureType::CommandError, handler(&commands::subtitle_files::stash_failed_translation, {"state", "videoId", "lang", "content"})},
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
        // Subtitle generation and speech engines
        {"generate_subtitles", Async, FailureType::CommandError, handler(&commands::generation::generate_subtitles, {"app", "state", "videoId", "videoPath", "language"})},
        {"check_whisper_setup", Async, FailureType::None, handler(&commands::generation::check_whisper_setup)},
        {"download_whisper_model", Async, FailureType::CommandError, handler(&commands::generation::download_whisper_model, {"app", "modelId"})},
        {"set_active_whisper_model", Sync, FailureType::CommandError, handler(&commands::generation::set_active_whisper_model, {"id"})},
        {"cancel_generation", Sync, FailureType::None, handler(&commands::generation::cancel_generation, {"state"})},
        {"generate_subtitles_cloud", Async, FailureType::CommandError, handler(&commands::generation::generate_subtitles_cloud, {"app", "state", "videoId", "videoPath", "accessToken", "whisperModel"})},
        {"generate_subtitles_diarized", Async, FailureType::CommandError, handler(&commands::generation::generate_subtitles_diarized, {"app", "state", "videoId", "videoPath", "accessToken", "whisperModel", "numSpeakers"})},
        {"regenerate_subtitles", Async, FailureType::CommandError, handler(&commands::generation::regenerate_subtitles, {"state", "videoId"})},
        {"prosody_subtitles_available", Sync, FailureType::None, handler(&commands::generation::prosody_subtitles_available)},
    };
    for (auto &spec : rest)
        table.push_back(std::move(spec));
    for (auto &spec : commands::models_commands())
        table.push_back(std::move(spec));
    return table;
}

} // namespace lumora::main
