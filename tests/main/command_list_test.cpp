// The command table against the full list of command names, kept here as data apart from the
// program's own list: every listed name is bound once with its kind and failure type, no other
// name is bound, and the counts by area hold.
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host/headless.hpp"
#include "main/command_list.hpp"
#include "main/command_table.hpp"

namespace lumora::main {
namespace {

using commands::CommandKind;
using commands::FailureType;

// Flattens hand-written rows of space-separated names into one map from name to area, kind and
// failure flag, then holds other sources against that map. The first test tallies the map and
// compares it with the written counts, the second walks command_list(), and the third walks
// command_table() and a Registry built from it. Each test builds its own map, so they share only
// constants and can run in any order. Adding a command means editing its row in kListed, its area
// in kCounts and the overall total, and also kSyncNeverFailing when it is synchronous and cannot
// fail.
struct AreaNames {
    Area area;
    // Names are parted by whitespace, and "" means the area has none of this kind. A row that
    // spans several literals needs a space at the end of each one but the last: the compiler joins
    // neighbouring literals, so without it two names would fuse into one unknown name.
    const char *sync;
    const char *async;
    // A subset of the names in the two fields above, of either kind. It marks names and adds none:
    // a name that stands only here is reported by expected_by_name().
    const char *command_error; // the others fail with text, where they can fail
};

// Alphabetical within each kind.
const AreaNames kListed[] = {
    {Area::Db, "clear_cloud_token_cache",
     "setting_get setting_set sqlite_diagnostics sqlite_perf_enable",
     "setting_get setting_set sqlite_diagnostics"},
    {Area::Backup, "", "backup_create backup_restore", ""},
    {Area::Media, "",
     "analyze_loudness convert_webm_to_mp4 ensure_scrub_sprite export_media_clip "
     "get_pitch_contour get_spectrogram get_video_fps get_waveform get_waveform_view_mode "
     "get_waveform_zoom import_sample open_video set_waveform_view_mode",
     "analyze_loudness convert_webm_to_mp4 ensure_scrub_sprite export_media_clip "
     "get_pitch_contour get_spectrogram get_waveform get_waveform_view_mode "
     "get_waveform_zoom import_sample open_video set_waveform_view_mode"},
    {Area::Shell,
     "auth_token_clear auth_token_get auth_token_set log_frontend_error "
     "media_session_metadata media_session_playback oauth_start_loopback reveal_logs_dir "
     "set_playback_keepawake take_opened_files",
     "open_url save_text_dialog", "open_url save_text_dialog"},
    {Area::Library, "",
     "add_label_to_video add_label_to_videos content_langs create_folder create_label "
     "delete_folder delete_label delete_video find_relink_candidate get_all_videos "
     "get_deletion_impact get_media_info get_video_by_id get_video_subtitle_appearance "
     "list_folders list_labels list_video_sections relink_video remove_label_from_video "
     "remove_label_from_videos rename_folder rename_label resolve_study_lang "
     "set_label_color set_label_order set_video_folder set_video_sections "
     "set_video_subtitle_appearance set_video_title set_videos_folder video_set_study_lang",
     "add_label_to_video add_label_to_videos create_folder create_label delete_folder "
     "delete_label delete_video find_relink_candidate get_all_videos get_deletion_impact "
     "get_media_info get_video_by_id get_video_subtitle_appearance list_folders list_labels "
     "list_video_sections relink_video remove_label_from_video remove_label_from_videos "
     "rename_folder rename_label set_label_color set_label_order set_video_folder "
     "set_video_sections set_video_subtitle_appearance set_video_title set_videos_folder "
     "video_set_study_lang"},
    {Area::Subtitles, "",
     "add_subtitle_track attach_speaker_to_media clear_second_subtitle_track "
     "clear_secondary_subtitles clear_speaker_image count_vocab_cards_for_subtitles "
     "create_speaker create_subtitle delete_speaker delete_subtitle delete_subtitle_track "
     "delete_subtitles delete_subtitles_batch delete_word detach_entity duplicate_subtitle "
     "get_main_track_name get_speaker_media get_subtitles import_subtitles list_entities "
     "list_speakers list_subtitle_tracks list_words merge_entities merge_speakers "
     "merge_subtitles move_subtitle_track pick_text_file promote_track_to_main "
     "read_subtitle_file reassign_entity_cues rename_subtitle_track "
     "set_second_subtitle_track set_secondary_subtitles set_speaker_image "
     "set_speaker_pinned set_subtitle_entity split_subtitle stash_failed_translation "
     "update_entity update_speaker update_subtitle update_subtitle_highlights "
     "update_subtitle_marker update_subtitle_note update_subtitle_track_cues "
     "update_word_timing",
     "add_subtitle_track attach_speaker_to_media clear_second_subtitle_track "
     "clear_secondary_subtitles clear_speaker_image count_vocab_cards_for_subtitles "
     "create_speaker create_subtitle delete_speaker delete_subtitle delete_subtitle_track "
     "delete_subtitles delete_subtitles_batch delete_word detach_entity duplicate_subtitle "
     "get_main_track_name get_speaker_media get_subtitles import_subtitles list_entities "
     "list_speakers list_subtitle_tracks list_words merge_entities merge_speakers "
     "merge_subtitles move_subtitle_track pick_text_file promote_track_to_main "
     "read_subtitle_file reassign_entity_cues rename_subtitle_track "
     "set_second_subtitle_track set_secondary_subtitles set_speaker_image "
     "set_speaker_pinned set_subtitle_entity split_subtitle stash_failed_translation "
     "update_entity update_speaker update_subtitle update_subtitle_highlights "
     "update_subtitle_marker update_subtitle_note update_subtitle_track_cues "
     "update_word_timing"},
    {Area::Speech,
     "cancel_generation cancel_model_download delete_model detect_system model_setup_status "
     "prosody_subtitles_available set_active_whisper_model system_ram_gb",
     "check_whisper_setup download_model download_whisper_model generate_subtitles "
     "generate_subtitles_cloud generate_subtitles_diarized regenerate_subtitles",
     "download_whisper_model generate_subtitles generate_subtitles_cloud "
     "generate_subtitles_diarized regenerate_subtitles set_active_whisper_model"},
    {Area::Providers,
     "llm_cancel_stream provider_clear_key provider_set_active provider_set_key "
     "provider_status",
     "llm_agent_chat llm_chat llm_chat_stream llm_check_status llm_pro_mode_config "
     "llm_start_server llm_stop_server llm_switch_model provider_list_models",
     ""},
    {Area::Search, "memory_unindexed_videos",
     "memory_delete_video memory_get_indexed_video_ids memory_health memory_index_video "
     "memory_reindex_video memory_search memory_stats search_global",
     ""},
    {Area::Voice,
     "card_tts_set_spec get_active_voice set_active_voice stop_card_tts voice_force_turn "
     "voice_get_save_path voice_hfp_frame voice_input_stop voice_interrupt "
     "voice_session_stop voice_set_doc_context voice_set_save_path voice_tts_check",
     "voice_auto_save voice_input_start voice_llm_eval voice_save_recording "
     "voice_session_finalize voice_session_register_and_transcribe voice_session_start "
     "voice_tts_preview",
     ""},
    {Area::Progress, "learner_axes_summary learner_signals_summary",
     "agent_mistakes_clusters agent_mistakes_record agent_weakpoints_global "
     "agent_weakpoints_record agent_weakpoints_summary badges_mark_celebrated convo_delete "
     "convo_get_messages convo_list_page convo_search convo_upsert dashboard_get_data "
     "dictation_list_attempts dictation_submit instant_shadow_record_attempt "
     "lang_add_all_videos_for_speaker lang_add_multiple_to_analysis "
     "lang_add_speaker_to_analysis lang_add_tracked_speaker lang_get_aggregated_metrics "
     "lang_get_daily_metrics lang_get_trend lang_list_tracked_speakers "
     "lang_list_video_sources lang_preview_video_speakers lang_remove_speaker_from_analysis "
     "lang_remove_tracked_speaker lang_run_batch lang_set_tracked_speaker_active "
     "progression_status saved_expression_add saved_expression_recommend streak_set_goal "
     "streak_status watch_accrue",
     "agent_mistakes_clusters agent_mistakes_record agent_weakpoints_global "
     "agent_weakpoints_record agent_weakpoints_summary convo_delete convo_get_messages "
     "convo_list_page convo_search convo_upsert dictation_list_attempts dictation_submit "
     "instant_shadow_record_attempt learner_axes_summary learner_signals_summary "
     "saved_expression_add saved_expression_recommend"},
    {Area::Cards, "",
     "card_type_list sentence_card_update sentence_deck_list sentence_get_stats "
     "sentence_mine_create sentence_set_cards_deck sentence_set_cards_suspended "
     "sentence_set_cards_tag sentence_srs_add sentence_srs_count sentence_srs_delete "
     "sentence_srs_dictation_check sentence_srs_get_all_due sentence_srs_list "
     "sentence_srs_play_tts sentence_srs_preview_intervals sentence_srs_rate "
     "sentence_tag_delete sentence_tag_rename srs_due_total study_queue_counts "
     "study_queue_deck_list study_queue_due vocab_add_card vocab_add_manual_card "
     "vocab_cached_answer vocab_card_set_organization vocab_count_all vocab_deck_create "
     "vocab_deck_delete vocab_deck_list vocab_deck_rename vocab_delete_card "
     "vocab_get_all_due_cards vocab_get_stats vocab_get_study_card vocab_list_all_cards "
     "vocab_list_cards vocab_preview_intervals vocab_rate_card vocab_set_card_grammar "
     "vocab_set_card_media vocab_set_cards_deck vocab_set_cards_suspended "
     "vocab_set_cards_tag vocab_set_cards_type vocab_store_card_image "
     "vocab_store_card_video vocab_tag_delete vocab_tag_rename vocab_update_card",
     "srs_due_total"},
    {Area::Words,
     "study_note_html_to_markdown vocab_cards_missing_example vocab_example_batch_status",
     "get_study_note get_vocabulary lookup_cefr_with_pos save_study_note study_notes_list "
     "vocab_add_cards_bulk vocab_capture_voice vocab_carded_words vocab_classify_nonwords "
     "vocab_clear_card_audio vocab_coverage vocab_excluded_words vocab_fill_card_grammar "
     "vocab_fill_card_ipa vocab_generate_answer vocab_generate_examples_batch "
     "vocab_get_level vocab_has_nlp vocab_mark_word vocab_mark_words_bulk "
     "vocab_play_example_tts vocab_play_front_tts vocab_play_word_tts "
     "vocab_regen_card_audio vocab_regen_sentence vocab_resume_example_queue vocab_run_nlp "
     "vocab_set_card_ipa vocab_set_level vocab_token_source vocab_upload_card_audio",
     "get_study_note get_vocabulary lookup_cefr_with_pos save_study_note study_notes_list"},
    {Area::Pronunciation, "has_prosody_words instant_shadow_frame instant_shadow_stop",
     "agent_resynthesize_audio analyze_subtitle_prosody delete_voice_profile enhance_audio "
     "enroll_voice_from_file enroll_voice_from_recording get_voice_profile "
     "instant_shadow_start pron_record_start pron_record_stop pronunciation_assess "
     "pronunciation_latest_scores pronunciation_list_attempts pronunciation_save_mock "
     "pronunciation_set_composite pronunciation_set_fidelity sentence_srs_assess "
     "sentence_srs_shadow_compare subtitle_prosody_compare subtitle_shadow_compare",
     "agent_resynthesize_audio analyze_subtitle_prosody delete_voice_profile enhance_audio "
     "enroll_voice_from_file enroll_voice_from_recording get_voice_profile "
     "has_prosody_words pronunciation_assess pronunciation_latest_scores "
     "pronunciation_list_attempts pronunciation_save_mock pronunciation_set_composite "
     "pronunciation_set_fidelity subtitle_prosody_compare subtitle_shadow_compare"},
    {Area::Connectors,
     "connectors_list connectors_set_enabled connectors_set_tool_enabled plugins_list "
     "skills_delete skills_get skills_list skills_save skills_set_enabled",
     "connectors_delete connectors_refresh connectors_save plugins_install plugins_preview "
     "plugins_uninstall plugins_update skills_check",
     ""},
    {Area::Coach,
     "agent_player_ack mandrel_tool_decision tool_permissions_list tool_permissions_set",
     "fetch_remote_text mandrel_orchestrate", ""},
    {Area::Scheduler,
     "sched_create_job sched_delete_job sched_list_artifacts sched_list_jobs "
     "sched_list_runs sched_mark_artifact_read sched_set_job_enabled",
     "notify_clear_secret notify_send_test notify_set_secret notify_status "
     "reminders_get_autostart reminders_set_autostart sched_trigger_now",
     ""},
};

// The synchronous commands whose adapters answer a value and never a failure; the other
// synchronous ones fail with text or a CommandError.
const char *const kSyncNeverFailing =
    "agent_player_ack cancel_generation cancel_model_download clear_cloud_token_cache "
    "connectors_list detect_system get_active_voice instant_shadow_frame instant_shadow_stop "
    "llm_cancel_stream log_frontend_error mandrel_tool_decision media_session_metadata "
    "media_session_playback model_setup_status plugins_list prosody_subtitles_available "
    "skills_list stop_card_tts study_note_html_to_markdown system_ram_gb take_opened_files "
    "tool_permissions_list vocab_example_batch_status voice_force_turn voice_get_save_path "
    "voice_hfp_frame voice_input_stop voice_interrupt voice_session_stop voice_set_doc_context "
    "voice_tts_check";

// Used both for the written figures and for the running tally, so that the two can be compared as
// whole values.
struct Counts {
    // The order matters, because the rows of kCounts fill these by position: {5, 1, 4, 3} is five
    // names, one synchronous, four asynchronous, three failing with a CommandError. The zero
    // defaults let a fresh map entry be counted up at once.
    int all = 0, sync = 0, async = 0, command_error = 0;
    // Compares all four numbers. The comparison of whole maps in CountsByArea relies on it too.
    bool operator==(const Counts &) const = default;
};

// Written by hand and not derived from kListed, so a name dropped from a row by accident shows up
// as a wrong count. In each row the first number is the sum of the second and third, as in Speech
// with 8 + 7 = 15; the fourth overlaps them and is not part of the sum.
const std::map<Area, Counts> kCounts = {
    {Area::Db, {5, 1, 4, 3}},          {Area::Backup, {2, 0, 2, 0}},
    {Area::Media, {13, 0, 13, 12}},    {Area::Shell, {12, 10, 2, 2}},
    {Area::Library, {31, 0, 31, 29}},  {Area::Subtitles, {48, 0, 48, 48}},
    {Area::Speech, {15, 8, 7, 6}},     {Area::Providers, {14, 5, 9, 0}},
    {Area::Search, {9, 1, 8, 0}},      {Area::Voice, {21, 13, 8, 0}},
    {Area::Progress, {37, 2, 35, 17}}, {Area::Cards, {51, 0, 51, 1}},
    {Area::Words, {34, 3, 31, 5}},     {Area::Pronunciation, {23, 3, 20, 16}},
    {Area::Connectors, {17, 9, 8, 0}}, {Area::Coach, {6, 4, 2, 0}},
    {Area::Scheduler, {14, 7, 7, 0}},
};

// Extraction skips any run of whitespace, so the trailing spaces inside the literals yield no
// empty names, and "" gives an empty vector. Order and duplicates are kept, which lets
// expected_by_name() notice a name written twice.
std::vector<std::string> split(const char *names) {
    std::vector<std::string> out;
    std::istringstream in(names);
    for (std::string n; in >> n;)
        out.push_back(n);
    return out;
}

// What the list says of one name; the name itself is the key of the map.
struct Expected {
    Area area;
    CommandKind kind;
    // False covers both failing with text and not failing at all. For synchronous commands
    // kSyncNeverFailing settles which of the two it is; for asynchronous ones the list does not
    // say.
    bool command_error;
};

// Reports mistakes in the list itself as it goes, so every test that calls it also checks the
// data. It uses EXPECT and not ASSERT because a fatal assertion can only return from a function
// whose result is void, and this one returns the map.
std::map<std::string, Expected> expected_by_name() {
    std::map<std::string, Expected> out;
    for (const auto &a : kListed) {
        // Kept in a variable because the set below needs a begin and an end from the same vector;
        // two calls to split() would give iterators into two different ones.
        const auto errors = split(a.command_error);
        const std::set<std::string> ce(errors.begin(), errors.end());
        for (auto kind : {CommandKind::Sync, CommandKind::Async})
            for (const auto &n : split(kind == CommandKind::Sync ? a.sync : a.async)) {
                // emplace leaves an existing entry alone and answers false, so a name listed
                // twice, in one area or in two, keeps its first area and kind and is reported.
                // Plain assignment would overwrite the first entry without a word.
                bool fresh = out.emplace(n, Expected{a.area, kind, ce.count(n) > 0}).second;
                EXPECT_TRUE(fresh) << "listed twice: " << n;
            }
        // Runs after both kinds are in the map, since a row's failing names can be of either: in
        // Speech, set_active_whisper_model is synchronous and generate_subtitles is not. Without
        // this check a misspelled name here would mark nothing and pass unseen. The count comes
        // first so that at() is not reached for an absent name.
        for (const auto &n : errors)
            EXPECT_TRUE(out.count(n) && out.at(n).area == a.area)
                << n << " fails with a CommandError but is not listed in " << area_name(a.area);
    }
    return out;
}

// Tallies the flattened map by area and overall.
TEST(CommandList, CountsByArea) {
    const auto expected = expected_by_name();
    std::map<Area, Counts> got;
    Counts all;
    for (const auto &[name, e] : expected) {
        // One pass feeds two tallies, the name's area and the grand total. Indexing got creates a
        // zeroed entry the first time an area turns up.
        for (Counts *c : {&got[e.area], &all}) {
            ++c->all;
            // The conditional yields the member itself, not a copy, so the increment lands in the
            // chosen counter.
            ++(e.kind == CommandKind::Sync ? c->sync : c->async);
            // The flag adds 1 or 0. For Db that makes 3 of 5, as clear_cloud_token_cache and
            // sqlite_perf_enable are not among the failing names.
            c->command_error += e.command_error;
        }
    }
    // Map equality needs the same keys as well as the same values, so an area with a row in only
    // one of the two places fails too.
    EXPECT_EQ(got, kCounts);
    // The second literal pair of eyes on the sums: 66 + 286 = 352. The inner parentheses are
    // needed because the preprocessor would otherwise split the macro's arguments at the commas
    // between the braces.
    EXPECT_EQ(all, (Counts{352, 66, 286, 139}));
    // Bound through a synchronous adapter, yet asynchronous.
    EXPECT_EQ(expected.at("content_langs").kind, CommandKind::Async);
}

// The program's own list, which the developer tools and reports read, says the same.
TEST(CommandList, ProgramListAgrees) {
    const auto expected = expected_by_name();
    // The loop below only looks from the program's list towards this one and would not notice a
    // shorter program list; the sizes cover that.
    EXPECT_EQ(command_list().size(), expected.size());
    for (const auto &c : command_list()) {
        auto it = expected.find(std::string(c.name));
        // Fatal, because the lines below dereference the iterator.
        ASSERT_NE(it, expected.end()) << "not a command: " << c.name;
        EXPECT_EQ(c.area, it->second.area) << c.name;
        EXPECT_EQ(c.kind, it->second.kind) << c.name;
        // Only CommandError against everything else is compared here, as the map knows no more;
        // TableBindsExactlyTheList tells text from no failure for synchronous commands.
        EXPECT_EQ(c.failure == FailureType::CommandError, it->second.command_error) << c.name;
    }
}

// Checks both directions: every bound row against the list, then every listed name against the
// rows. No handler is called; the app exists because the registry is built on one.
TEST(CommandList, TableBindsExactlyTheList) {
    // These three are declared before the app that is given them, so they are destroyed after it.
    host::PrintingEventSink events{stderr};
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    // Kept for the whole test: the loop below works out each row's position from its address in
    // this vector.
    const auto table = command_table();
    std::map<std::string, int> bound;
    // Counted from the raw rows, independently of the registry's own check for duplicates.
    for (const auto &spec : table)
        ++bound[spec.name];
    commands::Registry registry(app, command_table()); // throws on a name bound twice

    const auto expected = expected_by_name();
    const auto never = split(kSyncNeverFailing);
    const std::set<std::string> never_failing(never.begin(), never.end());
    // at() throws for a name that is not listed, which GoogleTest reports as a failure, so a
    // misspelling in kSyncNeverFailing cannot slip through.
    for (const auto &name : never_failing)
        EXPECT_EQ(expected.at(name).kind, CommandKind::Sync) << name;
    for (const auto &spec : table) {
        auto it = expected.find(spec.name);
        // A non-fatal failure and a continue, so that one unknown name does not hide problems in
        // the remaining rows, while the end iterator is never dereferenced.
        if (it == expected.end()) {
            ADD_FAILURE() << "bound but not a command of the list: " << spec.name;
            continue;
        }
        EXPECT_EQ(bound[spec.name], 1) << spec.name;
        EXPECT_EQ(spec.kind, it->second.kind) << spec.name;
        // This case comes first because it cuts across both kinds: has_prosody_words is
        // synchronous and still fails with a CommandError. Of the 66 synchronous names, 4 end
        // here, 32 must have no failure type and the other 30 must fail with text. The remaining
        // asynchronous ones, such as get_video_fps, may have either of those two, so only
        // CommandError is ruled out.
        if (it->second.command_error)
            EXPECT_EQ(spec.failure, FailureType::CommandError) << spec.name;
        else if (spec.kind == CommandKind::Sync)
            EXPECT_EQ(spec.failure,
                      never_failing.count(spec.name) ? FailureType::None : FailureType::Text)
                << spec.name;
        else
            EXPECT_NE(spec.failure, FailureType::CommandError) << spec.name;
        EXPECT_TRUE(static_cast<bool>(spec.handler)) << spec.name;
        // The pointer difference is the row's index in the table. Lookup by name must give the
        // registry's own entry at that same index, so this also holds the registry to the table's
        // order.
        EXPECT_EQ(registry.find(spec.name), &registry.commands()[&spec - table.data()])
            << spec.name;
    }
    // The other direction: a listed name with no row would not be met in the loop above. count()
    // is used because indexing would insert the missing name.
    for (const auto &[name, e] : expected)
        EXPECT_TRUE(bound.count(name)) << "not bound: " << name << " (" << area_name(e.area) << ")";
}

} // namespace
} // namespace lumora::main
