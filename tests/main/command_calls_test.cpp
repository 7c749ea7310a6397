// Every command called through lumora-cli, each in a fresh home, from one table of minimal
// argument sets: each reaches its own body (its answer is neither the not-found text nor an
// argument refusal), and each synchronous command refuses a missing or mistyped argument with the
// invalid-args text, naming the first failing argument in the order the adapter decodes them.
// Outside services point at a loopback fake, dialogs answer from the empty headless queue, the
// keychain is an unlocked test keyring and the microphone is the test capture device, so no call
// waits on the network, a person or a sound card.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/error.hpp"
#include "main/command_list.hpp"
#include "main/command_table.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/private_keyring.hpp"
#include "support/test_support.hpp"

namespace lumora::main {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The kinds stand for what the adapter's decoder accepts, not for C++ types. Each one needs a good
// sample in valid_value and a bad one in wrong_value, so a new kind has to be added to both
// switches. Int, UInt and U32 share the good sample 1 but have different bad ones, because each
// has a different edge at which decoding must fail.
enum Kind {
    Str,
    Path, // a string naming a file: given under the call's home
    Int,
    UInt,
    U32,
    Bool,
    Num,
    F32,
    // Strs and F32s are separate from List only to record the element type. All three get the same
    // samples: an empty array as the good value, which fits every element type, and a text as the
    // bad one.
    Strs,
    F32s,
    List, // an array of anything; given empty
    Engine,
    PermissionLevel,
    Rec, // a record or map: its valid form is given in the row
};
// Required arguments are sent in the reach test and are also left out once in the refusal test.
// Optional ones are skipped in the reach test, and the refusal test only gives them a wrong type,
// since leaving them out is legal.
enum Presence { Required, Optional };
// Whether the call finds a microphone: commands that listen until speech comes or until they
// are stopped get none, so that their bodies answer at once instead of waiting.
enum class Microphone { Test, None };

// One argument of a command. The trailing defaults let a row write just a key and a kind, so
// {"key", Str} is a required text with the standard sample. Giving a JSON sample means spelling
// out the presence before it, as the Rec arguments do.
struct Param {
    const char *key;
    Kind kind;
    // An argument is taken as required unless the row says otherwise. Marking a truly optional one
    // as required makes the refusal test expect a missing-key refusal that the command will not
    // give.
    Presence presence = Required;
    // The text is parsed when the arguments are built, not when the table is, so a mistake in it
    // shows up only in the tests that use the row. It may hold the mark @URL@, which valid_value
    // replaces with the address of the fake server.
    const char *valid = nullptr; // JSON; the kind's own value when none
};

// One command with its arguments. The name is the key that ties the row to the command list
// through find_listed, and the area and the synchronous or asynchronous kind come from there, so a
// row does not repeat them.
struct Row {
    const char *name;
    std::vector<Param> params;
    // Rows leave this out to get the test capture device. A command that would keep listening on
    // that device until the time limit has to name None here, as vocab_capture_voice and
    // voice_input_start do.
    Microphone microphone = Microphone::Test;
};

// The order inside a synchronous row is itself under test: position i is taken as the i-th
// argument to be decoded, so swapping two entries makes the refusal test expect the wrong key.
// Optional arguments of synchronous commands are listed too, for the same reason. Asynchronous
// rows are used only to reach the body, so they list what must be sent and nothing more.
const std::vector<Row> kRows = {
    // Synchronous commands: every parameter, in the order the adapter decodes them.
    {"auth_token_clear", {{"key", Str}}},
    {"auth_token_get", {{"key", Str}}},
    {"auth_token_set", {{"key", Str}, {"value", Str}}},
    {"card_tts_set_spec",
     {{"engine", Str},
      {"voiceIndex", UInt},
      {"speed", F32},
      {"volume", F32, Optional},
      {"cartesiaVoiceId", Str, Optional}}},
    {"cancel_generation", {}},
    {"cancel_model_download", {{"id", Str}}},
    {"clear_cloud_token_cache", {}},
    {"connectors_list", {}},
    {"connectors_set_enabled", {{"id", Str}, {"enabled", Bool}}},
    {"connectors_set_tool_enabled", {{"id", Str}, {"toolName", Str}, {"enabled", Bool}}},
    {"delete_model", {{"id", Str}}},
    {"detect_system", {}},
    {"get_active_voice", {}},
    {"has_prosody_words", {{"videoId", Int}}},
    {"instant_shadow_frame", {{"samples", F32s}, {"sampleRate", U32}}},
    {"instant_shadow_stop", {}},
    {"learner_axes_summary", {}},
    {"learner_signals_summary", {}},
    {"llm_cancel_stream", {{"requestId", Str}}},
    {"log_frontend_error", {{"message", Str}}},
    {"mandrel_tool_decision", {{"callId", Str}, {"approved", Bool}, {"remember", Bool, Optional}}},
    {"agent_player_ack",
     {{"requestId", Str}, {"ok", Bool}, {"landedSecs", Num, Optional}, {"reason", Str, Optional}}},
    {"media_session_metadata",
     {{"title", Str}, {"durationSecs", Num, Optional}, {"videoId", Int, Optional}}},
    {"media_session_playback", {{"playing", Bool}, {"positionSecs", Num, Optional}}},
    {"memory_unindexed_videos", {}},
    {"model_setup_status", {{"engine", Engine, Optional}}},
    {"oauth_start_loopback", {}},
    {"plugins_list", {}},
    {"prosody_subtitles_available", {}},
    {"provider_clear_key", {{"provider", Str}}},
    {"provider_set_active", {{"provider", Str}, {"modelId", Str, Optional}}},
    {"provider_set_key", {{"provider", Str}, {"key", Str}}},
    {"provider_status", {}},
    {"reveal_logs_dir", {}},
    {"sched_create_job",
     {{"name", Str},
      {"kind", Str},
      {"spec", Str},
      {"schedule", Str},
      {"capabilities", Strs},
      {"deliver", Strs},
      {"maxTokens", Int}}},
    {"sched_delete_job", {{"id", Str}}},
    {"sched_list_artifacts", {{"jobId", Str}, {"limit", Int}}},
    {"sched_list_jobs", {}},
    {"sched_list_runs", {{"jobId", Str}, {"limit", Int}}},
    {"sched_mark_artifact_read", {{"id", Str}}},
    {"sched_set_job_enabled", {{"id", Str}, {"enabled", Bool}}},
    {"set_active_voice", {{"voiceIndex", UInt}}},
    {"set_active_whisper_model", {{"id", Str}}},
    {"set_playback_keepawake", {{"active", Bool}}},
    {"skills_delete", {{"name", Str}}},
    {"skills_get", {{"name", Str}}},
    {"skills_list", {}},
    {"skills_save", {{"name", Str}, {"description", Str}, {"body", Str}}},
    {"skills_set_enabled", {{"name", Str}, {"enabled", Bool}}},
    {"stop_card_tts", {}},
    {"study_note_html_to_markdown", {{"html", Str}}},
    {"system_ram_gb", {}},
    {"take_opened_files", {}},
    {"tool_permissions_list", {}},
    {"tool_permissions_set", {{"tool", Str}, {"level", PermissionLevel}}},
    {"vocab_cards_missing_example", {{"videoId", Int}}},
    {"vocab_example_batch_status", {{"mediaId", Int}}},
    {"voice_force_turn", {}},
    {"voice_get_save_path", {}},
    {"voice_hfp_frame", {{"samples", F32s}, {"sampleRate", U32}}},
    // The session id is decoded before the state is looked up.
    {"voice_input_stop", {{"sessionId", UInt}}},
    {"voice_interrupt", {}},
    {"voice_session_stop", {}},
    {"voice_set_doc_context", {{"text", Str, Optional}}},
    {"voice_set_save_path", {{"path", Path}}},
    {"voice_tts_check", {}},

    // Asynchronous commands: the arguments their bodies require.
    {"add_label_to_video", {{"videoId", Int}, {"labelId", Int}}},
    {"add_label_to_videos", {{"videoIds", List}, {"labelId", Int}}},
    {"add_subtitle_track", {{"videoId", Int}, {"source", Str}, {"cues", List}, {"asSecond", Bool}}},
    {"agent_mistakes_clusters", {{"speakerId", Str}}},
    {"agent_mistakes_record", {{"speakerId", Str}, {"items", List}}},
    {"agent_resynthesize_audio", {{"pieces", List}, {"outPath", Path}}},
    {"agent_weakpoints_global", {}},
    {"agent_weakpoints_record",
     {{"speakerId", Str}, {"sessionMs", Int}, {"counts", Rec, Required, R"({})"}}},
    {"agent_weakpoints_summary", {{"speakerId", Str}}},
    {"analyze_loudness", {{"inputPath", Path}}},
    {"analyze_subtitle_prosody",
     {{"videoId", Int}, {"videoPath", Path}, {"subtitleIds", List}, {"accessToken", Str}}},
    {"attach_speaker_to_media", {{"videoId", Int}, {"speakerId", Str}}},
    {"backup_create", {{"destPath", Path}}},
    {"backup_restore", {{"srcPath", Path}}},
    {"badges_mark_celebrated", {{"ids", List}}},
    {"card_type_list", {}},
    {"check_whisper_setup", {}},
    {"clear_second_subtitle_track", {{"videoId", Int}}},
    {"clear_secondary_subtitles", {{"videoId", Int}}},
    {"clear_speaker_image", {{"speakerId", Str}}},
    {"connectors_delete", {{"id", Str}}},
    {"connectors_refresh", {{"id", Str}}},
    {"connectors_save",
     {{"input", Rec, Required,
       R"({"name":"x","transport":{"http":{"url":"@URL@","headerName":""}}})"}}},
    {"content_langs", {}},
    {"convert_webm_to_mp4", {{"videoId", Int}, {"webmPath", Path}}},
    {"convo_delete", {{"id", Str}}},
    {"convo_get_messages", {{"convId", Str}}},
    {"convo_list_page", {{"limit", Int}}},
    {"convo_search", {{"query", Str}, {"limit", Int}}},
    {"convo_upsert",
     {{"id", Str},
      {"title", Str},
      {"createdAt", Int},
      {"updatedAt", Int},
      {"pinned", Bool},
      {"messages", List}}},
    {"count_vocab_cards_for_subtitles", {{"subtitleIds", List}}},
    {"create_folder", {{"name", Str}}},
    {"create_label", {{"name", Str}}},
    {"create_speaker", {{"input", Rec, Required, R"({"name":"x"})"}}},
    {"create_subtitle",
     {{"videoId", Int}, {"startTime", Num}, {"endTime", Num}, {"text", Str}, {"entityId", Str}}},
    {"dashboard_get_data", {}},
    {"delete_folder", {{"folderId", Int}}},
    {"delete_label", {{"labelId", Int}}},
    {"delete_speaker", {{"id", Str}}},
    {"delete_subtitle", {{"subtitleId", Int}}},
    {"delete_subtitle_track", {{"trackId", Int}}},
    {"delete_subtitles", {{"videoId", Int}}},
    {"delete_subtitles_batch", {{"subtitleIds", List}}},
    {"delete_video", {{"videoId", Int}, {"mode", Str}, {"confirmed", Bool}}},
    {"delete_voice_profile", {}},
    {"delete_word", {{"wordId", Int}}},
    {"detach_entity", {{"videoId", Int}, {"entityId", Str}}},
    {"dictation_list_attempts", {{"subtitleId", Int}}},
    {"dictation_submit",
     {{"subtitleId", Int}, {"videoId", Int}, {"referenceText", Str}, {"typedText", Str}}},
    {"download_model", {{"id", Str}}},
    {"download_whisper_model", {{"modelId", Str}}},
    {"duplicate_subtitle", {{"subtitleId", Int}, {"gapMs", Int}}},
    {"enhance_audio", {{"videoId", Int}, {"originalPath", Path}, {"inputPath", Path}}},
    {"enroll_voice_from_file", {{"audioPath", Path}}},
    {"enroll_voice_from_recording", {{"dataBase64", Str}, {"ext", Str}}},
    {"ensure_scrub_sprite", {{"videoId", Int}, {"videoPath", Path}}},
    {"export_media_clip",
     {{"videoPath", Path}, {"startMs", Int}, {"endMs", Int}, {"outPath", Path}, {"asVideo", Bool}}},
    {"fetch_remote_text", {{"url", Str}}},
    {"find_relink_candidate", {{"newPath", Path}}},
    {"generate_subtitles", {{"videoId", Int}, {"videoPath", Path}}},
    {"generate_subtitles_cloud", {{"videoId", Int}, {"videoPath", Path}, {"accessToken", Str}}},
    {"generate_subtitles_diarized", {{"videoId", Int}, {"videoPath", Path}, {"accessToken", Str}}},
    {"get_all_videos", {}},
    {"get_deletion_impact", {{"videoId", Int}}},
    {"get_main_track_name", {{"videoId", Int}}},
    {"get_media_info", {{"videoId", Int}}},
    {"get_pitch_contour", {{"videoId", Int}, {"videoPath", Path}}},
    {"get_speaker_media", {{"speakerId", Str}}},
    {"get_spectrogram", {{"videoId", Int}, {"videoPath", Path}}},
    {"get_study_note", {{"videoId", Int}}},
    {"get_subtitles", {{"videoId", Int}}},
    {"get_video_by_id", {{"videoId", Int}}},
    {"get_video_fps", {{"videoPath", Path}}},
    {"get_video_subtitle_appearance", {{"videoId", Int}}},
    {"get_vocabulary", {{"videoId", Int}}},
    {"get_voice_profile", {}},
    {"get_waveform", {{"videoId", Int}, {"videoPath", Path}}},
    {"get_waveform_view_mode", {{"videoId", Int}}},
    {"get_waveform_zoom", {{"videoId", Int}, {"videoPath", Path}, {"targetSamplesPerPeak", UInt}}},
    {"import_sample", {}},
    {"import_subtitles", {{"videoId", Int}, {"cues", List}}},
    {"instant_shadow_record_attempt",
     {{"subtitleId", Int}, {"videoId", Int}, {"accuracy", Num}, {"transcript", Str}}},
    {"instant_shadow_start", {}},
    {"lang_add_all_videos_for_speaker", {{"speakerId", Str}}},
    {"lang_add_multiple_to_analysis", {{"speakerIds", List}, {"videoId", Int}}},
    {"lang_add_speaker_to_analysis", {{"speakerId", Str}, {"videoId", Int}}},
    {"lang_add_tracked_speaker", {{"speakerId", Str}, {"isSelf", Bool}}},
    {"lang_get_aggregated_metrics",
     {{"speakerId", Str}, {"periodType", Str}, {"start", Str}, {"end", Str}}},
    {"lang_get_daily_metrics", {{"speakerId", Str}, {"startDate", Str}, {"endDate", Str}}},
    {"lang_get_trend", {{"speakerId", Str}, {"metric", Str}, {"periodType", Str}}},
    {"lang_list_tracked_speakers", {}},
    {"lang_list_video_sources", {{"videoId", Int}}},
    {"lang_preview_video_speakers", {{"videoId", Int}}},
    {"lang_remove_speaker_from_analysis", {{"speakerId", Str}, {"videoId", Int}}},
    {"lang_remove_tracked_speaker", {{"speakerId", Str}}},
    {"lang_run_batch", {}},
    {"lang_set_tracked_speaker_active", {{"speakerId", Str}, {"isActive", Bool}}},
    {"list_entities", {{"videoId", Int}}},
    {"list_folders", {}},
    {"list_labels", {}},
    {"list_speakers", {}},
    {"list_subtitle_tracks", {{"videoId", Int}}},
    {"list_video_sections", {{"videoId", Int}}},
    {"list_words", {{"videoId", Int}}},
    {"llm_agent_chat", {{"messages", List}}},
    {"llm_chat", {{"messages", List}}},
    {"llm_chat_stream", {{"requestId", Str}, {"messages", List}}},
    {"llm_check_status", {}},
    {"llm_pro_mode_config", {}},
    {"llm_start_server", {}},
    {"llm_stop_server", {}},
    {"llm_switch_model", {{"modelPath", Path}}},
    {"lookup_cefr_with_pos", {{"pairs", List}}},
    {"mandrel_orchestrate", {{"messages", List}}},
    {"memory_delete_video", {{"videoId", Int}}},
    {"memory_get_indexed_video_ids", {}},
    {"memory_health", {}},
    {"memory_index_video", {{"videoId", Int}}},
    {"memory_reindex_video", {{"videoId", Int}}},
    {"memory_search", {{"query", Str}}},
    {"memory_stats", {}},
    {"merge_entities", {{"videoId", Int}, {"sourceId", Str}, {"targetId", Str}}},
    {"merge_speakers", {{"sourceId", Str}, {"targetId", Str}}},
    {"merge_subtitles", {{"subtitleIds", List}}},
    {"move_subtitle_track", {{"trackId", Int}, {"up", Bool}}},
    {"notify_clear_secret", {{"channel", Str}}},
    {"notify_send_test", {{"title", Str}, {"body", Str}}},
    {"notify_set_secret", {{"channel", Str}, {"value", Str}}},
    {"notify_status", {}},
    {"open_url", {{"url", Str}}},
    {"open_video", {{"videoPath", Path}}},
    {"pick_text_file", {{"filters", List}}},
    {"progression_status", {}},
    {"promote_track_to_main", {{"trackId", Int}}},
    {"pron_record_start", {}},
    {"pron_record_stop", {}},
    {"pronunciation_assess",
     {{"audioPath", Path},
      {"subtitleId", Int},
      {"videoId", Int},
      {"referenceText", Str},
      {"language", Str}}},
    {"pronunciation_latest_scores", {{"videoId", Int}}},
    {"pronunciation_list_attempts", {{"subtitleId", Int}}},
    {"pronunciation_save_mock",
     {{"audioPath", Path},
      {"subtitleId", Int},
      {"videoId", Int},
      {"referenceText", Str},
      {"language", Str}}},
    {"pronunciation_set_composite", {{"attemptId", Int}, {"compositeScore", Num}}},
    {"pronunciation_set_fidelity", {{"attemptId", Int}, {"fidelityJson", Str}}},
    {"provider_list_models", {{"provider", Str}}},
    {"read_subtitle_file", {{"path", Path}}},
    {"reassign_entity_cues", {{"videoId", Int}, {"sourceId", Str}, {"targetId", Str}}},
    {"regenerate_subtitles", {{"videoId", Int}}},
    {"relink_video", {{"videoId", Int}, {"newPath", Path}}},
    {"remove_label_from_video", {{"videoId", Int}, {"labelId", Int}}},
    {"remove_label_from_videos", {{"videoIds", List}, {"labelId", Int}}},
    {"rename_folder", {{"folderId", Int}, {"name", Str}}},
    {"rename_label", {{"labelId", Int}, {"name", Str}}},
    {"rename_subtitle_track", {{"trackId", Int}, {"name", Str}}},
    {"resolve_study_lang", {{"videoId", Int}}},
    {"save_study_note", {{"videoId", Int}, {"content", Str}}},
    {"save_text_dialog", {{"defaultName", Str}, {"content", Str}, {"filters", List}}},
    {"saved_expression_add", {{"speakerId", Str}, {"text", Str}}},
    {"saved_expression_recommend", {{"speakerId", Str}, {"queries", List}}},
    {"search_global", {{"query", Str}}},
    {"sentence_card_update", {{"cardId", Str}, {"text", Str}, {"tags", List}}},
    {"sentence_deck_list", {}},
    {"sentence_get_stats", {}},
    {"sentence_mine_create", {{"subtitleIds", List}, {"targetSubtitleId", Int}, {"kinds", List}}},
    {"sentence_set_cards_deck", {{"cardIds", List}}},
    {"sentence_set_cards_suspended", {{"cardIds", List}, {"suspended", Bool}}},
    {"sentence_set_cards_tag", {{"cardIds", List}, {"tag", Str}, {"add", Bool}}},
    {"sentence_srs_add", {{"subtitleId", Int}}},
    {"sentence_srs_assess", {{"cardId", Str}, {"audioPath", Path}}},
    {"sentence_srs_count", {}},
    {"sentence_srs_delete", {{"cardId", Str}}},
    {"sentence_srs_dictation_check", {{"cardId", Str}, {"typedText", Str}}},
    {"sentence_srs_get_all_due", {}},
    {"sentence_srs_list", {}},
    {"sentence_srs_play_tts", {{"cardId", Str}}},
    {"sentence_srs_preview_intervals", {{"cardId", Str}}},
    {"sentence_srs_rate", {{"cardId", Str}, {"rating", Str}}},
    {"sentence_srs_shadow_compare", {{"cardId", Str}, {"audioPath", Path}}},
    {"sentence_tag_delete", {{"tag", Str}}},
    {"sentence_tag_rename", {{"old", Str}, {"new", Str}}},
    {"set_label_color", {{"labelId", Int}}},
    {"set_label_order", {{"labelIds", List}}},
    {"set_second_subtitle_track", {{"trackId", Int}}},
    {"set_secondary_subtitles", {{"videoId", Int}, {"entries", List}, {"replaceAll", Bool}}},
    {"set_speaker_image", {{"speakerId", Str}, {"bytes", List}}},
    {"set_speaker_pinned", {{"id", Str}, {"pinned", Bool}}},
    {"set_subtitle_entity", {{"subtitleId", Int}}},
    {"set_video_folder", {{"videoId", Int}}},
    {"set_video_sections", {{"videoId", Int}, {"sections", List}}},
    {"set_video_subtitle_appearance", {{"videoId", Int}}},
    {"set_video_title", {{"videoId", Int}, {"title", Str}}},
    {"set_videos_folder", {{"videoIds", List}}},
    {"set_waveform_view_mode", {{"videoId", Int}, {"mode", Str}}},
    {"setting_get", {{"key", Str}}},
    {"setting_set", {{"key", Str}, {"value", Str}}},
    {"skills_check", {{"name", Str}, {"withReview", Bool}}},
    {"split_subtitle", {{"subtitleId", Int}, {"splitTime", Num}}},
    {"sqlite_diagnostics", {}},
    {"sqlite_perf_enable", {{"enabled", Bool}}},
    {"srs_due_total", {}},
    {"stash_failed_translation", {{"videoId", Int}, {"lang", Str}, {"content", Str}}},
    {"streak_set_goal", {{"goal", Int}}},
    {"streak_status", {}},
    {"study_notes_list", {}},
    {"study_queue_counts", {}},
    {"study_queue_deck_list", {}},
    {"study_queue_due", {}},
    {"subtitle_prosody_compare",
     {{"subtitleId", Int}, {"audioPath", Path}, {"referenceText", Str}}},
    {"subtitle_shadow_compare", {{"subtitleId", Int}, {"audioPath", Path}}},
    {"update_entity",
     {{"id", Str},
      {"patch", Rec, Required,
       R"({"name":"x","role":"x","hue":1,"imageOp":{"kind":"keep"},"description":"x","tags":"x"})"}}},
    {"update_speaker",
     {{"id", Str},
      {"patch", Rec, Required,
       R"({"name":"x","role":"x","hue":1,"imageOp":{"kind":"keep"},"description":"x","tags":"x"})"}}},
    {"update_subtitle", {{"subtitleId", Int}, {"text", Str}, {"startTime", Num}, {"endTime", Num}}},
    {"update_subtitle_highlights", {{"subtitleId", Int}, {"highlights", Str}}},
    {"update_subtitle_marker", {{"subtitleId", Int}, {"color", Str}}},
    {"update_subtitle_note", {{"subtitleId", Int}, {"note", Str}}},
    {"update_subtitle_track_cues", {{"trackId", Int}, {"cues", List}}},
    {"update_word_timing", {{"wordId", Int}, {"startMs", Int}, {"endMs", Int}}},
    {"video_set_study_lang", {{"videoId", Int}}},
    {"vocab_add_card", {{"subtitleId", Int}, {"targetWord", Str}}},
    {"vocab_add_cards_bulk", {{"videoId", Int}, {"words", List}}},
    {"vocab_add_manual_card", {{"targetWord", Str}, {"sentence", Str}}},
    {"vocab_cached_answer", {{"cardId", Str}}},
    {"vocab_capture_voice", {{"cardId", Str}}, Microphone::None},
    {"vocab_card_set_organization", {{"cardId", Str}, {"tags", List}}},
    {"vocab_carded_words", {{"videoId", Int}}},
    {"vocab_classify_nonwords", {{"lemmas", List}}},
    {"vocab_clear_card_audio", {{"cardId", Str}, {"accent", Str}}},
    {"vocab_count_all", {}},
    {"vocab_coverage", {{"videoId", Int}}},
    {"vocab_deck_create", {{"name", Str}}},
    {"vocab_deck_delete", {{"id", Str}}},
    {"vocab_deck_list", {}},
    {"vocab_deck_rename", {{"id", Str}, {"name", Str}}},
    {"vocab_delete_card", {{"cardId", Str}}},
    {"vocab_excluded_words", {}},
    {"vocab_fill_card_grammar", {{"cardId", Str}}},
    {"vocab_fill_card_ipa", {{"cardId", Str}}},
    {"vocab_generate_answer", {{"cardId", Str}}},
    {"vocab_generate_examples_batch", {{"cardIds", List}}},
    {"vocab_get_all_due_cards", {}},
    {"vocab_get_level", {}},
    {"vocab_get_stats", {}},
    {"vocab_get_study_card", {{"cardId", Str}}},
    {"vocab_has_nlp", {{"videoId", Int}}},
    {"vocab_list_all_cards", {}},
    {"vocab_list_cards", {{"mediaId", Int}}},
    {"vocab_mark_word", {{"lemma", Str}, {"mark", Str}}},
    {"vocab_mark_words_bulk", {{"words", List}, {"mark", Str}}},
    {"vocab_play_example_tts", {{"cardId", Str}, {"index", UInt}}},
    {"vocab_play_front_tts", {{"cardId", Str}}},
    {"vocab_play_word_tts", {{"cardId", Str}, {"accent", Str}}},
    {"vocab_preview_intervals", {{"cardId", Str}}},
    {"vocab_rate_card", {{"cardId", Str}, {"rating", Str}}},
    {"vocab_regen_card_audio", {{"cardId", Str}}},
    {"vocab_regen_sentence", {{"cardId", Str}}},
    {"vocab_resume_example_queue", {{"mediaId", Int}}},
    {"vocab_run_nlp", {{"videoId", Int}}},
    {"vocab_set_card_grammar", {{"cardId", Str}, {"readings", List}}},
    {"vocab_set_card_ipa", {{"cardId", Str}, {"accent", Str}}},
    {"vocab_set_card_media", {{"cardId", Str}}},
    {"vocab_set_cards_deck", {{"cardIds", List}}},
    {"vocab_set_cards_suspended", {{"cardIds", List}, {"suspended", Bool}}},
    {"vocab_set_cards_tag", {{"cardIds", List}, {"tag", Str}, {"add", Bool}}},
    {"vocab_set_cards_type", {{"cardIds", List}}},
    {"vocab_set_level", {{"level", Str}}},
    {"vocab_store_card_image", {{"imageBytes", List}}},
    {"vocab_store_card_video", {{"sourcePath", Path}}},
    {"vocab_tag_delete", {{"tag", Str}}},
    {"vocab_tag_rename", {{"old", Str}, {"new", Str}}},
    {"vocab_token_source", {{"videoId", Int}}},
    {"vocab_update_card", {{"cardId", Str}, {"targetWord", Str}, {"sentence", Str}}},
    {"vocab_upload_card_audio", {{"cardId", Str}, {"accent", Str}, {"sourcePath", Path}}},
    {"voice_auto_save", {{"dir", Path}}},
    {"voice_input_start", {{"sessionId", UInt}}, Microphone::None},
    {"voice_llm_eval", {{"transcript", Str}}},
    {"voice_save_recording", {}},
    {"voice_session_finalize", {{"videoId", Int}, {"eval", Rec, Required, R"({})"}}},
    {"voice_session_register_and_transcribe", {{"savePath", Path}, {"sessionLabel", Str}}},
    {"voice_session_start", {{"systemPrompt", Str}, {"initialMessages", List}}},
    {"voice_tts_preview", {{"text", Str}}},
    {"watch_accrue", {{"videoId", Int}, {"activeMs", Int}}},
    {"plugins_install", {{"url", Str}, {"sha256", Str}}},
    {"plugins_preview", {{"url", Str}}},
    {"plugins_uninstall", {{"id", Str}}},
    {"plugins_update", {{"id", Str}}},
    {"reminders_get_autostart", {}},
    {"reminders_set_autostart", {{"enabled", Bool}}},
    {"sched_trigger_now", {{"id", Str}}},
};

// Builds a sample the decoder should accept. A row's own JSON wins over the kind's default. The
// home is passed in because Path samples must lie inside the home of the very call they are sent
// to, and the address because the fake server's is known only at run time.
json valid_value(const Param &p, const fs::path &home, const std::string &fake_url) {
    if (p.valid) {
        std::string text = p.valid;
        // Only the first mark is replaced, and the 5 in the replace call is the length of @URL@.
        // With the connectors_save row the url member becomes the fake server's address while
        // headerName stays empty. A text without the mark is parsed as it stands.
        if (auto at = text.find("@URL@"); at != std::string::npos)
            text.replace(at, 5, fake_url);
        // Malformed text in a row throws here. The reach test calls this function on its worker
        // threads, where an escaping exception ends the whole test program instead of failing one
        // test, so a row's JSON has to be well formed.
        return json::parse(text);
    }
    switch (p.kind) {
    case Str:
        return "x";
    case Path:
        // Nothing in these tests creates this file, so a command that reads it is expected to fail
        // with its own message. That still counts as reaching the body, and a command that writes
        // to the path stays inside the temporary home.
        return (home / "x").string();
    case Int:
    case UInt:
    // The value 1 fits a signed, an unsigned and a 32-bit unsigned integer alike, so the three
    // kinds can share it.
    case U32:
        return 1;
    case Bool:
        return false;
    case Num:
    case F32:
        // 1.5 has an exact binary form in both float and double, so the sample is the same number
        // whichever width the command decodes into.
        return 1.5;
    case Strs:
    case F32s:
    case List:
        // An empty array passes whatever the element type is, which keeps the rows free of element
        // samples. The body then sees no items, which is enough to show that it was reached.
        return json::array();
    case Engine:
        return "whisper";
    case PermissionLevel:
        return "ask_before";
    // A record is expected to bring its own JSON and return early above. One without it leaves the
    // switch and gets an empty object, which passes only if the command's record has no required
    // members.
    case Rec:
        break;
    }
    return json::object();
}

// A value of the wrong type that a looser decoder would take: a number for a text, a fraction
// for an integer, a negative number for an unsigned one, a text for a list ...
json wrong_value(Kind kind) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added. Each value is a near miss and not plain nonsense, so that a
    // decoder which converts quietly is caught.
    switch (kind) {
    case Str:
    case Path:
        return 12;
    case Int:
        // The value must stay a floating-point one on its way to the command. The JSON library
        // prints it as 12.0 and not as 12, so the other process reads a fraction type even though
        // the number is whole, and an integer decoder has to refuse it.
        return 12.0;
    case UInt:
        return -1;
    case U32:
        // This is 2 to the power of 32, one more than the largest 32-bit unsigned value,
        // 4294967295. A decoder that reads a wider integer and cuts it down would turn it into 0
        // and accept it.
        return 4294967296;
    case Bool:
        // A number where true or false is wanted: a decoder following the C rule that nonzero
        // means true would let it through.
        return 1;
    case Num:
    case F32:
        return "1.5";
    case Strs:
    case F32s:
    case List:
    case Rec:
        return "x";
    case Engine:
        // The accepted spelling is whisper, in lower case, so this differs in one letter and
        // checks that names are compared with their case.
        return "Whisper";
    case PermissionLevel:
        return "allow";
    }
    // Every kind returns inside the switch. This line only gives the function a result for a value
    // outside the enumeration, and a null would then be sent as the argument.
    return nullptr;
}

// The environment of one lumora-cli run in `home`.
struct CliWorld {
    // Each call takes its service addresses from this server, so it has to live as long as any
    // call is running. The tests hold the world in a local variable and on_threads joins its
    // threads before returning, which keeps that order.
    test::FakeHttpServer services; // answers 404 to everything
    test::TempDir shared{"lumora-calls"};
    // The paths below are built from the shared directory, and members are initialised in the
    // order they are declared. The directory therefore has to stay above them.
    fs::path bin = shared.path() / "bin";
    fs::path test_microphone = shared.path() / "asound.conf";
    fs::path no_microphone = shared.path() / "no-devices.conf";

    CliWorld() {
        // The keychain commands talk to an unlocked keyring of the test's own: a keyring that
        // had to be created or unlocked would ask for a password on the display.
        const auto &keyring = test::PrivateKeyring::instance();
        // EXPECT is used because the ASSERT macros return from the enclosing function and cannot
        // be used in a constructor. A keyring that fails to start is therefore reported, and the
        // test goes on with the calls.
        EXPECT_TRUE(keyring.ok()) << keyring.error();
        // The opener the commands start for folders and links.
        test::write_file(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
        // A lookup through PATH passes over a file that is not executable, so without this step
        // the search would go on to the desktop's real opener and the tests could open windows.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The plug layer converts between what a command asks for and the fixed 48000 Hz stereo of
        // the clock device, so commands may open the microphone at other rates or channel counts.
        // The plugin path is joined to the text by the compiler, so the macro has to expand to a
        // string literal.
        test::write_file(test_microphone,
                         "pcm_type.lumora_clock { lib \"" LUMORA_ALSA_CLOCK_PLUGIN "\" }\n"
                         "pcm.!default { type plug; slave.pcm { type lumora_clock; "
                         "rate 48000; channels 2; } }\n");
        // A default device on a card that is not there: an empty configuration would trip an
        // assertion inside PortAudio's device enumeration.
        test::write_file(no_microphone,
                         "pcm.!default { type hw; card 99 }\nctl.!default { type hw; card 99 }\n");
    }

    // Builds the variables for one call. The home and the four XDG directories all lie under the
    // given home, so calls with different homes do not share data, settings or caches. The
    // microphone choice only changes which sound configuration is named.
    std::map<std::string, std::string> env(const fs::path &home, Microphone mic) const {
        const std::string url = services.url();
        // The XDG directories are set beside HOME because a value inherited from the user's
        // session would take precedence over the default under HOME. The test's bin directory
        // stands first in PATH so that its xdg-open is found before the system's, while the rest
        // of PATH keeps other tools within reach.
        return {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"PATH", bin.string() + ":" + std::getenv("PATH")},
            {"ALSA_CONFIG_PATH", (mic == Microphone::Test ? test_microphone : no_microphone)},
            {"LUMORA_HEADLESS_DIALOGS", "[]"},
            {"DISPLAY", ""},
            {"NORVANE_PROXY_URL", url},
            {"PROSODY_API_BASE_URL", url},
            {"LEXICAL_API_BASE_URL", url},
            {"LUMORA_MODEL_HUB_URL", url},
            {"CARTESIA_BASE_URL", url},
            {"AZURE_SPEECH_BASE_URL", url},
        };
    }

    // Long enough for any call on a loaded machine; a call that reaches it is hung.
    const double call_limit_s = 60 * test::time_factor();

    // The local model is asked at the services' address: whatever else listens on the local
    // model's usual port is never reached.
    void own_local_model(const fs::path &home) const {
        // The path has to agree with XDG_CONFIG_HOME in env, which is .config under the same home.
        // Write it before the first call in that home, as both tests do, so that the command finds
        // the setting when it starts. The null model id leaves the model unnamed.
        test::write_file(
            home / ".config/lumora/active_provider.json",
            json{{"provider", "local"}, {"model_id", nullptr}, {"base_url", services.url() + "/v1"}}
                .dump());
    }

    // Runs one command in its own process and waits for it. The arguments travel as JSON text on
    // the command line, so the decoder sees what a real caller would send. The function changes
    // nothing in the world, so several threads may call it at once, but calls that share a home
    // also share its files.
    test::ProcessResult invoke(const std::string &name, const json &args, const fs::path &home,
                               Microphone mic = Microphone::Test) const {
        return test::run_process({LUMORA_CLI_PATH, "invoke", name, args.dump()}, env(home, mic),
                                 call_limit_s);
    }
};

// The last line the command wrote to standard error: its failure text, if it failed.
std::string answer_line(const test::ProcessResult &r) {
    // Works on a copy because the trailing newlines are cut off first. Without that the text after
    // the last newline would be empty. For example, a log line followed by "not found" and two
    // newlines gives "not found", and empty output gives an empty string.
    std::string err = r.err;
    while (!err.empty() && err.back() == '\n')
        err.pop_back();
    auto nl = err.rfind('\n');
    // With no newline left the whole text is the answer. This covers both a single line and no
    // output at all.
    return nl == std::string::npos ? err : err.substr(nl + 1);
}

// Gives the refusal text with an empty detail, that is, the part before the reader's own
// description. Callers compare it with the start of an answer, because the wording of a type
// mismatch is not fixed by these tests.
std::string refusal_prefix(std::string_view key, std::string_view command) {
    return commands::invalid_args_text(key, command, "");
}

// Runs `job` over the items on a few threads; the calls are separate processes.
template <typename T, typename F> void on_threads(const std::vector<T> &items, F job) {
    // A shared counter hands out the work, so a thread that gets quick calls simply takes more of
    // them and one slow call does not hold up a fixed share of the list.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    // The threads refer to the items, the job and the counter by reference, which is valid only
    // because they are all joined below. The job runs on several threads at once, so it must lock
    // whatever it shares, and it must not let an exception out, since that would end the program.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            // The increment is atomic and returns the old value, so no two threads get the same
            // index. With 3 items, indexes 0, 1 and 2 are worked on, and each thread stops at the
            // first index of 3 or more that it draws. An empty list ends every thread at once.
            for (std::size_t i; (i = next++) < items.size();)
                job(items[i]);
        });
    for (auto &t : threads)
        t.join();
}

// Compares the table with the command list in both directions. The other tests skip a row that
// find_listed does not know and cannot notice a command that has no row, so this is the test that
// keeps their coverage complete when a command is added, renamed or removed.
TEST(CommandCalls, TableHasOneRowPerCommand) {
    std::set<std::string> rows;
    for (const auto &r : kRows) {
        // Inserting a name that is already there reports false, so a duplicate row fails here. The
        // same set then serves for the search in the other direction.
        EXPECT_TRUE(rows.insert(r.name).second) << "two rows: " << r.name;
        const auto *listed = find_listed(r.name);
        EXPECT_NE(listed, nullptr) << "a row for no command: " << r.name;
    }
    for (const auto &c : command_list())
        EXPECT_TRUE(rows.count(std::string(c.name))) << "no row: " << c.name;
}

// Checks the names and kinds the program prints against the command list compiled into the test.
// Every line has to be the name, one space and the kind, so a change to that output format has to
// be made here as well.
TEST(CommandCalls, CliListsEveryBoundCommandOnce) {
    test::TempHome home;
    auto r = test::run_process({LUMORA_CLI_PATH, "commands"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> expected;
    for (const auto &c : command_list())
        expected.insert(std::string(c.name) + " " + std::string(commands::kind_name(c.kind)));
    // A multiset keeps repeated lines, which a set would hide. The size check below finds a
    // command printed twice, and the comparison as sets finds one that is absent, unknown or
    // printed with the wrong kind.
    std::multiset<std::string> lines;
    std::istringstream in(r.out);
    // getline drops the newline that ends the output, so the last line does not add an empty
    // entry. A blank line in the middle would be kept and would fail the comparison.
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

// Splitting the calls by area makes each area a test of its own, which can be selected and run
// separately and names the area when something fails.
class ReachByArea : public ::testing::TestWithParam<Area> {};

// Sends every command of one area its required arguments and looks at how it answers. An ordinary
// failure is accepted, because an empty home has no video, card or model to work on. For example,
// a lookup that finds no row exits with 1 and its own text, and that shows the body ran.
TEST_P(ReachByArea, EveryCommandReachesItsBody) {
    const CliWorld world;
    std::vector<const Row *> rows;
    for (const auto &r : kRows) {
        // A row without a listed command is passed over here and not reported, since
        // TableHasOneRowPerCommand already fails for it.
        const auto *listed = find_listed(r.name);
        if (listed && listed->area == GetParam())
            rows.push_back(&r);
    }
    // Faults are gathered under a lock and reported after the threads are done, so one bad command
    // does not stop the others and the messages come from the test's own thread.
    std::mutex mu;
    std::vector<std::string> faults;
    on_threads(rows, [&](const Row *row) {
        // Each call has a home of its own, so commands that delete, restore or change settings
        // cannot affect one another, and the result does not depend on which thread gets which
        // row.
        test::TempDir home("lumora-call-home");
        world.own_local_model(home.path());
        json args = json::object();
        for (const auto &p : row->params)
            if (p.presence == Required)
                args[p.key] = valid_value(p, home.path(), world.services.url());
        // The steady clock is used because it does not jump when the system time is changed. The
        // measured time includes starting the process.
        const auto started = std::chrono::steady_clock::now();
        auto r = world.invoke(row->name, args, home.path(), row->microphone);
        const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
        const std::string answer = answer_line(r);
        std::string fault;
        // The checks run from the most to the least basic, and the first that matches names the
        // fault. Time comes first, so that a call which used up its limit is reported as hung
        // whatever exit code it ended with. After that, only 0 for success and 1 for a reported
        // failure are accepted, so a crash counts as a fault.
        if (secs.count() >= world.call_limit_s)
            fault = "still running at the " + std::to_string(world.call_limit_s) + " s limit";
        else if (r.exit_code != 0 && r.exit_code != 1)
            fault = "ended with " + std::to_string(r.exit_code) + " after " +
                    std::to_string(secs.count()) + " s";
        else if (answer == commands::not_found_text(row->name))
            fault = "not bound";
        else if (answer.find("for command `" + std::string(row->name) + "`") != std::string::npos)
            fault = "arguments refused: " + answer;
        else if (answer.find("not managed") != std::string::npos)
            fault = "state missing: " + answer;
        if (!fault.empty()) {
            std::lock_guard lock(mu);
            // The arguments are part of the message, so a failing call can be repeated by hand
            // with the same JSON.
            faults.push_back(std::string(row->name) + " " + args.dump() + ": " + fault);
        }
    });
    // One failure is added for each fault, so a single run shows every broken command of the area.
    for (const auto &f : faults)
        ADD_FAILURE() << f;
}

// The areas are listed by hand. Commands of an area that is absent from this list are not called
// by the reach test at all, and no other test here notices, so a new area has to be added.
INSTANTIATE_TEST_SUITE_P(Commands, ReachByArea,
                         ::testing::Values(Area::Db, Area::Backup, Area::Media, Area::Shell,
                                           Area::Library, Area::Subtitles, Area::Speech,
                                           Area::Providers, Area::Search, Area::Voice,
                                           Area::Progress, Area::Cards, Area::Words,
                                           Area::Pronunciation, Area::Connectors, Area::Coach,
                                           Area::Scheduler),
                         [](const auto &info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name and needs each name to be different. Other
                             // characters are dropped, so "a-b c" would become "abc", and two
                             // areas must not differ in dropped characters alone.
                             std::string name;
                             for (char c : area_name(info.param))
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                             return name;
                         });

// For each synchronous command and each of its arguments in order: left out (when required) or
// given the wrong type, with every later argument wrong as well, the call is refused naming that
// argument, so the arguments before it decoded and nothing after it was looked at.
TEST(CommandCalls, SynchronousCommandsRefuseBadArgumentsInOrder) {
    const CliWorld world;
    // Unlike in the reach test, one home serves all the calls here. Several processes use it at
    // the same time, which works because a refused call ends before its body could change
    // anything.
    test::TempDir home("lumora-refusals");
    world.own_local_model(home.path());
    // The first run sets the home up; the refusals then share it, since no body runs.
    ASSERT_EQ(world.invoke("system_ram_gb", json::object(), home.path()).exit_code, 0);

    // One call with the answer it must give. The expected text is either a complete missing-key
    // refusal or only the prefix of a type refusal, and the check further down tells them apart by
    // the ending.
    struct Case {
        std::string command;
        json args;
        std::string expected;
    };
    std::vector<Case> cases;
    for (const auto &row : kRows) {
        const auto *listed = find_listed(row.name);
        if (!listed || listed->kind != commands::CommandKind::Sync)
            continue;
        // A required argument gives two cases and an optional one gives a single case.
        // card_tts_set_spec, with three required and two optional arguments, therefore adds 8. A
        // command without arguments adds none.
        for (std::size_t i = 0; i < row.params.size(); ++i) {
            json args = json::object();
            // Every earlier argument is valid, optional ones included, so the decoder has no
            // reason to stop before the one under test.
            for (std::size_t j = 0; j < i; ++j)
                args[row.params[j].key] =
                    valid_value(row.params[j], home.path(), world.services.url());
            // Every later argument is wrong, so an adapter that decodes in another order names a
            // different key and fails the comparison. For the toolName of
            // connectors_set_tool_enabled, id is "x" and enabled is 1, and the refusal must still
            // name toolName.
            for (std::size_t j = i + 1; j < row.params.size(); ++j)
                args[row.params[j].key] = wrong_value(row.params[j].kind);
            const auto &p = row.params[i];
            // At this point the argument under test is not yet in the object, so this case is the
            // one that leaves it out. The object is copied into the case, which allows the next
            // step to add the wrong value to the same object.
            if (p.presence == Required)
                cases.push_back(
                    {row.name, args,
                     commands::invalid_args_text(p.key, row.name,
                                                 commands::missing_key_detail(row.name, p.key))});
            args[p.key] = wrong_value(p.kind);
            // Only the prefix is expected here, because the rest of the answer describes the
            // mismatch in words that depend on the type being read.
            cases.push_back({row.name, args, refusal_prefix(p.key, row.name)});
        }
    }
    std::mutex mu;
    std::vector<std::string> faults;
    on_threads(cases, [&](const Case &c) {
        auto r = world.invoke(c.command, c.args, home.path());
        const std::string answer = answer_line(r);
        // A mismatch carries the reader's description after the prefix, never the missing-key one.
        const bool ok = r.exit_code == 1 &&
                        (answer == c.expected ||
                         (answer.starts_with(c.expected) && answer.size() > c.expected.size() &&
                          answer.find("missing required key") == std::string::npos &&
                          c.expected.ends_with(": ")));
        // A call that succeeds is a fault as well, since the exit code has to be 1. A missing-key
        // case needs the complete text to match, while a type case may continue after the prefix.
        if (!ok) {
            std::lock_guard lock(mu);
            faults.push_back(c.command + " " + c.args.dump() + ": expected \"" + c.expected +
                             "\", answered \"" + answer + "\"");
        }
    });
    for (const auto &f : faults)
        ADD_FAILURE() << f;
    // A guard against passing on nothing: if the filter for synchronous commands stopped matching,
    // the case list would be empty and no call could fail. The bound is a rough floor and not the
    // exact number of cases.
    EXPECT_GT(cases.size(), 100u);
}

// A failure is one JSON string whatever its type and kind: a CommandError's display text or the
// command's own text.
class FailureTypes : public test::CommandTest {};

// Runs one failing command for each pairing of command kind and failure type, and checks that the
// caller gets a bare string in every case. The calls go through the fixture's call and not through
// lumora-cli, so the JSON value itself can be inspected.
TEST_F(FailureTypes, EveryFailureIsOneJsonString) {
    struct Case {
        const char *command;
        json args;
        // The failure type the registry must declare for this command. It is checked apart from
        // the text, since both types reach the caller as the same kind of string and the answer
        // alone could not tell them apart.
        commands::FailureType type;
        std::string text;
    };
    const Case cases[] = {
        {"set_active_whisper_model",
         {{"id", "nope"}},
         commands::FailureType::CommandError,
         "Unknown model: nope"},
        {"provider_set_key",
         {{"provider", "nope"}, {"key", "k"}},
         commands::FailureType::Text,
         "unknown provider: nope"},
        {"get_media_info",
         {{"videoId", 404}},
         commands::FailureType::CommandError,
         "Query returned no rows"},
        {"provider_list_models",
         {{"provider", "nope"}},
         commands::FailureType::Text,
         "unknown provider: nope"},
    };
    // This registry is used only to look up how a command is declared. The commands themselves are
    // run by call.
    const commands::Registry table(app_.app, command_table());
    std::set<std::pair<commands::CommandKind, commands::FailureType>> covered;
    for (const auto &c : cases) {
        const auto *spec = table.find(c.command);
        // ASSERT is used because the lines below read through the pointer. A command that is not
        // in the table ends the test here.
        ASSERT_NE(spec, nullptr) << c.command;
        EXPECT_EQ(spec->failure, c.type) << c.command;
        covered.insert({spec->kind, spec->failure});
        auto o = call(c.command, c.args);
        EXPECT_FALSE(o.ok) << c.command;
        // Has to come before the text is read: asking the JSON library for a string when the value
        // is something else throws, and the message here shows the value that was returned.
        ASSERT_TRUE(o.value.is_string()) << c.command << ": " << o.value.dump();
        EXPECT_EQ(o.value.get<std::string>(), c.text) << c.command;
    }
    // A set of pairs counts different combinations only, so 4 means that two kinds were each met
    // with two failure types. Replacing a case with another command keeps the count only if the
    // new command has the same kind and failure type.
    EXPECT_EQ(covered.size(), 4u) << "one failing call of each kind and failure type";
}

// Without the voice-input state registered: a bad session id is still reported first, since the
// id is decoded before the state is looked up; a good one then meets the missing state.
TEST_F(FailureTypes, ArgumentsBeforeStatesWhereTheAdapterSaysSo) {
    // The id -1 cannot be an unsigned number, so decoding fails. As the state is absent too, the
    // answer shows which of the two steps ran first.
    auto bad = call("voice_input_stop", json{{"sessionId", -1}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(
        bad.value.get<std::string>().starts_with(refusal_prefix("sessionId", "voice_input_stop")))
        << bad.value;
    // With a valid id the decoder is satisfied and the missing state is the only thing left to
    // report. This also proves that the state really was absent in the call above, without which
    // that call would say nothing about the order.
    auto missing = call("voice_input_stop", json{{"sessionId", 1}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, commands::state_not_managed_text("state", "voice_input_stop"));
}

// A raw byte body fails on the first argument; a command without arguments never looks at it.
TEST_F(FailureTypes, ByteBodies) {
    // The content of the bytes does not matter, only that the body is bytes and not a JSON object,
    // so no argument can be looked up in it by key.
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    auto refused = call("has_prosody_words", bytes);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, commands::invalid_args_text(
                                 "videoId", "has_prosody_words",
                                 commands::bytes_payload_detail("has_prosody_words", "videoId")));
    // The same bytes go to a command with an empty argument list. It has to succeed, which shows
    // that the body is refused only when an argument is read from it and not as soon as it
    // arrives.
    auto taken = call("prosody_subtitles_available", bytes);
    EXPECT_TRUE(taken.ok) << taken.value;
}

} // namespace
} // namespace lumora::main
