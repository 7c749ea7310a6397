/*
 * Turns library records into JSON, with keys spelled like the struct fields. MediaLabel and
 * VideoInfo can become either a Json value or text written straight into a buffer, and both routes
 * run through one form template that lists the members. The other records have only the Json route
 * and list their members in to_json itself.
 */
#include "library/records.hpp"

namespace lumora::db::models {

namespace {

using json_form::obj;
using json_form::object_room;
using json_form::write_object;

// One list of members per record that has both forms.
template <typename O> void form(O &&o, const MediaLabel &v) {
    // Each call on `o` takes a key and a value and returns something that can be called again,
    // which is what lets the members be chained.
    o("id", v.id)("name", v.name)("color", v.color);
}

// A new VideoInfo field has to be added here to appear in the JSON; one edit serves both the Json
// value and the text. The labels member nests MediaLabel records.
template <typename O> void form(O &&o, const VideoInfo &v) {
    o("id", v.id)("path", v.path)("title", v.title)("created_at", v.created_at)(
        "subtitle_count", v.subtitle_count)("activated_path", v.activated_path)(
        "is_enhanced", v.is_enhanced)("duration_secs", v.duration_secs)("whisper_model",
                                                                        v.whisper_model)(
        "deleted_at", v.deleted_at)("folder_id", v.folder_id)("last_opened_at", v.last_opened_at)(
        "norvane_import_title", v.norvane_import_title)("norvane_import_at", v.norvane_import_at)(
        "norvane_import_cue_count",
        v.norvane_import_cue_count)("labels", v.labels)("media_missing", v.media_missing);
}

} // namespace

void to_json(Json &j, const MediaLabel &v) { form(obj(j), v); }
// Runs the same member list as write_json, so the room asked for and the text written cover the
// same keys and values.
std::size_t json_room(const MediaLabel &v) {
    return object_room([&](auto &o) { form(o, v); });
}
char *write_json(char *out, const MediaLabel &v) {
    return write_object(out, [&](auto &o) { form(o, v); });
}

void to_json(Json &j, const VideoInfo &v) { form(obj(j), v); }
std::size_t json_room(const VideoInfo &v) {
    return object_room([&](auto &o) { form(o, v); });
}
char *write_json(char *out, const VideoInfo &v) {
    return write_object(out, [&](auto &o) { form(o, v); });
}

void to_json(Json &j, const LabelInfo &v) {
    // The label's sort_order is not part of this record; the interface sees it only as the order
    // of the list.
    obj(j)("id", v.id)("name", v.name)("color", v.color)("created_at", v.created_at)("video_count",
                                                                                     v.video_count);
}

void to_json(Json &j, const FolderInfo &v) {
    obj(j)("id", v.id)("name", v.name)("color", v.color)("sort_order", v.sort_order)(
        "created_at", v.created_at)("video_count", v.video_count);
}

void to_json(Json &j, const RelinkCandidate &v) {
    obj(j)("video_id", v.video_id)("title", v.title)("old_path", v.old_path);
}

void to_json(Json &j, const DeletionImpact &v) {
    obj(j)("subtitle_count", v.subtitle_count)("vocab_card_count", v.vocab_card_count)(
        "vocab_cards_with_audio", v.vocab_cards_with_audio)("review_log_count", v.review_log_count)(
        "note_embedding_count", v.note_embedding_count)("total_disk_bytes", v.total_disk_bytes)(
        "has_media_file", v.has_media_file)("is_already_media_deleted", v.is_already_media_deleted);
}

} // namespace lumora::db::models
