#include "main/command_list.hpp"

#include <initializer_list>
#include <unordered_map>

namespace lumora::main {
namespace {

using commands::CommandKind;
constexpr auto Sync = CommandKind::Sync;
constexpr auto Async = CommandKind::Async;
constexpr auto CE = ListedFailure::CommandError;
constexpr auto Text = ListedFailure::Text;
constexpr auto Never = ListedFailure::Never;
constexpr auto TextIfAny = ListedFailure::TextIfAny;

struct Group {
    Area area;
    CommandKind kind;
    ListedFailure failure;
    std::initializer_list<std::string_view> names;
};

// Alphabetical within each group.
const std::initializer_list<Group> kGroups = {
    {Area::Shell,
     Sync,
     Text,
     {"auth_token_clear", "auth_token_get", "auth_token_set", "oauth_start_loopback",
      "reveal_logs_dir", "set_playback_keepawake"}},
    {Area::Shell,
     Sync,
     Never,
     {"clear_cloud_token_cache", "log_frontend_error", "media_session_metadata",
      "media_session_playback", "take_opened_files"}},
    {Area::Shell, Async, Never, {"content_langs", "resolve_study_lang", "sqlite_perf_enable"}},
    {Area::Shell,
     Async,
     CE,
     {"setting_get", "setting_set", "sqlite_diagnostics", "video_set_study_lang"}},

    {Area::DatabaseBackup, Async, TextIfAny, {"backup_create", "backup_restore"}},

    {Area::MediaLibrary,
     Async,
     CE,
     {"add_label_to_video",
      "add_label_to_videos",
      "analyze_loudness",
      "convert_webm_to_mp4",
      "create_folder",
      "create_label",
      "delete_folder",
      "delete_label",
      "delete_video",
      "ensure_scrub_sprite",
      "export_media_clip",
      "find_relink_candidate",
      "get_all_videos",
      "get_deletion_impact",
      "get_media_info",
      "get_pitch_contour",
      "get_spectrogram",
      "get_video_by_id",
      "get_video_subtitle_appearance",
      "get_waveform",
      "get_waveform_view_mode",
      "get_waveform_zoom",
      "import_sample",
      "list_folders",
      "list_labels",
      "list_video_sections",
      "open_url",
      "open_video",
      "relink_video",
      "remove_label_from_video",
      "remove_label_from_videos",
      "rename_folder",
      "rename_label",
      "save_text_dialog",
      "set_label_color",
      "set_label_order",
      "set_video_folder",
      "set_video_sections",
      "set_video_subtitle_appearance",
      "set_video_title",
      "set_videos_folder",
      "set_waveform_view_mode"}},
    {Area::MediaLibrary, Async, TextIfAny, {"get_video_fps"}},

    {Area::SubtitlesSpeakers,
     Async,
     CE,
     {"add_subtitle_track",
      "attach_speaker_to_media",
      "clear_second_subtitle_track",
      "clear_secondary_subtitles",
      "clear_speaker_image",
      "count_vocab_cards_for_subtitles",
      "create_speaker",
      "create_subtitle",
      "delete_speaker",
      "delete_subtitle",
      "delete_subtitle_track",
      "delete_subtitles",
      "delete_subtitles_batch",
      "delete_word",
      "detach_entity",
      "duplicate_subtitle",
      "get_main_track_name",
      "get_speaker_media",
      "get_subtitles",
      "import_subtitles",
      "list_entities",
      "list_speakers",
      "list_subtitle_tracks",
      "list_words",
      "merge_entities",
      "merge_speakers",
      "merge_subtitles",
      "move_subtitle_track",
      "pick_text_file",
      "promote_track_to_main",
      "read_subtitle_file",
      "reassign_entity_cues",
      "rename_subtitle_track",
      "set_second_subtitle_track",
      "set_secondary_subtitles",
      "set_speaker_image",
      "set_speaker_pinned",
      "set_subtitle_entity",
      "split_subtitle",
      "stash_failed_translation",
      "update_entity",
      "update_speaker",
      "update_subtitle",
      "update_subtitle_highlights",
      "update_subtitle_marker",
      "update_subtitle_note",
      "update_subtitle_track_cues",
      "update_word_timing"}},

    {Area::SubtitleGeneration,
     Sync,
     Never,
     {"cancel_generation", "cancel_model_download", "detect_system", "model_setup_status",
      "prosody_subtitles_available", "system_ram_gb"}},
    {Area::SubtitleGeneration, Sync, Text, {"delete_model"}},
    {Area::SubtitleGeneration, Sync, CE, {"set_active_whisper_model"}},
    {Area::SubtitleGeneration, Async, TextIfAny, {"check_whisper_setup", "download_model"}},
    {Area::SubtitleGeneration,
     Async,
     CE,
     {"download_whisper_model", "generate_subtitles", "generate_subtitles_cloud",
      "generate_subtitles_diarized", "regenerate_subtitles"}},

    {Area::Pronunciation, Sync, CE, {"has_prosody_words"}},
    {Area::Pronunciation, Sync, Never, {"instant_shadow_frame", "instant_shadow_stop"}},
    {Area::Pronunciation,
     Async,
     CE,
     {"agent_resynthesize_audio", "analyze_subtitle_prosody", "delete_voice_profile",
      "enhance_audio", "enroll_voice_from_file", "enroll_voice_from_recording", "get_voice_profile",
      "pronunciation_assess", "pronunciation_latest_scores", "pronunciation_list_attempts",
      "pronunciation_save_mock", "pronunciation_set_composite", "pronunciation_set_fidelity",
      "subtitle_prosody_compare", "subtitle_shadow_compare"}},
    {Area::Pronunciation,
     Async,
     TextIfAny,
     {"instant_shadow_start", "pron_record_start", "pron_record_stop", "sentence_srs_assess",
      "sentence_srs_shadow_compare"}},

    {Area::StudyCards, Async, CE, {"get_vocabulary", "srs_due_total"}},
    {Area::StudyCards,
     Async,
     TextIfAny,
     {"card_type_list",
      "sentence_card_update",
      "sentence_deck_list",
      "sentence_get_stats",
      "sentence_mine_create",
      "sentence_set_cards_deck",
      "sentence_set_cards_suspended",
      "sentence_set_cards_tag",
      "sentence_srs_add",
      "sentence_srs_count",
      "sentence_srs_delete",
      "sentence_srs_dictation_check",
      "sentence_srs_get_all_due",
      "sentence_srs_list",
      "sentence_srs_play_tts",
      "sentence_srs_preview_intervals",
      "sentence_srs_rate",
      "sentence_tag_delete",
      "sentence_tag_rename",
      "study_queue_counts",
      "study_queue_deck_list",
      "study_queue_due",
      "vocab_add_card",
      "vocab_add_manual_card",
      "vocab_cached_answer",
      "vocab_card_set_organization",
      "vocab_count_all",
      "vocab_deck_create",
      "vocab_deck_delete",
      "vocab_deck_list",
      "vocab_deck_rename",
      "vocab_delete_card",
      "vocab_get_all_due_cards",
      "vocab_get_stats",
      "vocab_get_study_card",
      "vocab_list_all_cards",
      "vocab_list_cards",
      "vocab_preview_intervals",
      "vocab_rate_card",
      "vocab_set_card_grammar",
      "vocab_set_card_media",
      "vocab_set_cards_deck",
      "vocab_set_cards_suspended",
      "vocab_set_cards_tag",
      "vocab_set_cards_type",
      "vocab_store_card_image",
      "vocab_store_card_video",
      "vocab_tag_delete",
      "vocab_tag_rename",
      "vocab_update_card"}},

    {Area::PracticeProgress, Sync, CE, {"learner_axes_summary", "learner_signals_summary"}},
    {Area::PracticeProgress,
     Async,
     CE,
     {"agent_mistakes_clusters", "agent_mistakes_record", "agent_weakpoints_global",
      "agent_weakpoints_record", "agent_weakpoints_summary", "convo_delete", "convo_get_messages",
      "convo_list_page", "convo_search", "convo_upsert", "dictation_list_attempts",
      "dictation_submit", "instant_shadow_record_attempt", "saved_expression_add",
      "saved_expression_recommend"}},
    {Area::PracticeProgress,
     Async,
     TextIfAny,
     {"badges_mark_celebrated",
      "dashboard_get_data",
      "lang_add_all_videos_for_speaker",
      "lang_add_multiple_to_analysis",
      "lang_add_speaker_to_analysis",
      "lang_add_tracked_speaker",
      "lang_get_aggregated_metrics",
      "lang_get_daily_metrics",
      "lang_get_trend",
      "lang_list_tracked_speakers",
      "lang_list_video_sources",
      "lang_preview_video_speakers",
      "lang_remove_speaker_from_analysis",
      "lang_remove_tracked_speaker",
      "lang_run_batch",
      "lang_set_tracked_speaker_active",
      "progression_status",
      "streak_set_goal",
      "streak_status",
      "watch_accrue"}},

    {Area::LlmProviders, Sync, Never, {"llm_cancel_stream"}},
    {Area::LlmProviders,
     Sync,
     Text,
     {"provider_clear_key", "provider_set_active", "provider_set_key", "provider_status"}},
    {Area::LlmProviders,
     Async,
     TextIfAny,
     {"llm_agent_chat", "llm_chat", "llm_chat_stream", "llm_check_status", "llm_pro_mode_config",
      "llm_start_server", "llm_stop_server", "llm_switch_model", "provider_list_models"}},

    {Area::VocabularyContent,
     Sync,
     Never,
     {"study_note_html_to_markdown", "vocab_example_batch_status"}},
    {Area::VocabularyContent, Sync, Text, {"vocab_cards_missing_example"}},
    {Area::VocabularyContent,
     Async,
     CE,
     {"get_study_note", "lookup_cefr_with_pos", "save_study_note", "study_notes_list"}},
    {Area::VocabularyContent,
     Async,
     TextIfAny,
     {"vocab_add_cards_bulk",
      "vocab_capture_voice",
      "vocab_carded_words",
      "vocab_classify_nonwords",
      "vocab_clear_card_audio",
      "vocab_coverage",
      "vocab_excluded_words",
      "vocab_fill_card_grammar",
      "vocab_fill_card_ipa",
      "vocab_generate_answer",
      "vocab_generate_examples_batch",
      "vocab_get_level",
      "vocab_has_nlp",
      "vocab_mark_word",
      "vocab_mark_words_bulk",
      "vocab_play_example_tts",
      "vocab_play_front_tts",
      "vocab_play_word_tts",
      "vocab_regen_card_audio",
      "vocab_regen_sentence",
      "vocab_resume_example_queue",
      "vocab_run_nlp",
      "vocab_set_card_ipa",
      "vocab_set_level",
      "vocab_token_source",
      "vocab_upload_card_audio"}},

    {Area::CoachAgent,
     Sync,
     Never,
     {"agent_player_ack", "mandrel_tool_decision", "tool_permissions_list"}},
    {Area::CoachAgent, Sync, Text, {"tool_permissions_set"}},
    {Area::CoachAgent, Async, TextIfAny, {"fetch_remote_text", "mandrel_orchestrate"}},

    {Area::Connectors, Sync, Never, {"connectors_list", "plugins_list", "skills_list"}},
    {Area::Connectors,
     Sync,
     Text,
     {"connectors_set_enabled", "connectors_set_tool_enabled", "skills_delete", "skills_get",
      "skills_save", "skills_set_enabled"}},
    {Area::Connectors,
     Async,
     TextIfAny,
     {"connectors_delete", "connectors_refresh", "connectors_save", "plugins_install",
      "plugins_preview", "plugins_uninstall", "plugins_update", "skills_check"}},

    {Area::Scheduler,
     Sync,
     Text,
     {"sched_create_job", "sched_delete_job", "sched_list_artifacts", "sched_list_jobs",
      "sched_list_runs", "sched_mark_artifact_read", "sched_set_job_enabled"}},
    {Area::Scheduler,
     Async,
     TextIfAny,
     {"notify_clear_secret", "notify_send_test", "notify_set_secret", "notify_status",
      "reminders_get_autostart", "reminders_set_autostart", "sched_trigger_now"}},

    {Area::VoiceConversation,
     Sync,
     Never,
     {"get_active_voice", "stop_card_tts", "voice_force_turn", "voice_get_save_path",
      "voice_hfp_frame", "voice_input_stop", "voice_interrupt", "voice_session_stop",
      "voice_set_doc_context", "voice_tts_check"}},
    {Area::VoiceConversation,
     Sync,
     Text,
     {"card_tts_set_spec", "set_active_voice", "voice_set_save_path"}},
    {Area::VoiceConversation,
     Async,
     TextIfAny,
     {"voice_auto_save", "voice_input_start", "voice_llm_eval", "voice_save_recording",
      "voice_session_finalize", "voice_session_register_and_transcribe", "voice_session_start",
      "voice_tts_preview"}},

    {Area::SemanticSearch, Sync, Text, {"memory_unindexed_videos"}},
    {Area::SemanticSearch,
     Async,
     TextIfAny,
     {"memory_delete_video", "memory_get_indexed_video_ids", "memory_health", "memory_index_video",
      "memory_reindex_video", "memory_search", "memory_stats", "search_global"}},
};

std::vector<ListedCommand> flatten() {
    std::vector<ListedCommand> out;
    for (const auto &g : kGroups)
        for (auto name : g.names)
            out.push_back({name, g.area, g.kind, g.failure});
    return out;
}

} // namespace

std::string_view area_name(Area area) {
    switch (area) {
    case Area::Shell:
        return "shell and command interface";
    case Area::DatabaseBackup:
        return "database and backup";
    case Area::MediaLibrary:
        return "media library";
    case Area::SubtitlesSpeakers:
        return "subtitles and speakers";
    case Area::SubtitleGeneration:
        return "subtitle generation and speech";
    case Area::Pronunciation:
        return "pronunciation assessment";
    case Area::StudyCards:
        return "study cards";
    case Area::PracticeProgress:
        return "practice progress";
    case Area::LlmProviders:
        return "LLM providers";
    case Area::VocabularyContent:
        return "vocabulary content";
    case Area::CoachAgent:
        return "coach agent";
    case Area::Connectors:
        return "connectors, skills and plugins";
    case Area::Scheduler:
        return "scheduler and notifications";
    case Area::VoiceConversation:
        return "voice conversation";
    case Area::SemanticSearch:
        return "semantic search and memory";
    }
    return "?";
}

const std::vector<ListedCommand> &command_list() {
    static const std::vector<ListedCommand> list = flatten();
    return list;
}

const ListedCommand *find_listed(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const ListedCommand *> m;
        for (const auto &c : command_list())
            m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

bool failure_matches(ListedFailure listed, commands::FailureType bound) {
    using commands::FailureType;
    switch (listed) {
    case ListedFailure::CommandError:
        return bound == FailureType::CommandError;
    case ListedFailure::Text:
        return bound == FailureType::Text;
    case ListedFailure::Never:
        return bound == FailureType::None;
    case ListedFailure::TextIfAny:
        return bound == FailureType::Text || bound == FailureType::None;
    }
    return false;
}

} // namespace lumora::main
