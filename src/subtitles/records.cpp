/*
 * Maps records to JSON objects by chaining one call per field, key first and value second. Cues
 * take a shared path: form holds their single field list and is run over three kinds of target,
 * the JSON value of to_json, the size count of json_room and the character buffer of write_json.
 * The other records are turned into JSON values only.
 */
#include "subtitles/records.hpp"

#include <concepts>

namespace lumora::db::models {

namespace {

using json_form::obj;
using json_form::object_room;
using json_form::write_object;

// A stored cue and a row being read have one form, for both the value and the text.
template <typename O, typename Cue>
requires std::same_as<Cue, Subtitle> || std::same_as<Cue, SubtitleRow>
void form(O &&o, const Cue &v) {
    // Both cue types must offer every member read here, or the template does not compile for one
    // of them. A field added here reaches the value, the size and the text at once.
    o("id", v.id)("video_id", v.video_id)("start_time", v.start_time)("end_time", v.end_time)(
        "text", v.text)("speaker", v.speaker)("is_edited", v.is_edited)("note", v.note)(
        "marker_color", v.marker_color)("entity_id", v.entity_id)(
        "text_secondary", v.text_secondary)("highlights", v.highlights);
}

// Runs the same field list as write_cue, so that the room counted and the characters written cover
// the same keys; separate lists could drift apart.
template <typename Cue> std::size_t cue_room(const Cue &v) {
    return object_room([&](auto &o) { form(o, v); });
}

template <typename Cue> char *write_cue(char *out, const Cue &v) {
    return write_object(out, [&](auto &o) { form(o, v); });
}

} // namespace

// The result of obj(j) is passed straight in, which form allows by taking its target as a
// forwarding reference; the lambdas above pass a named one.
void to_json(Json &j, const Subtitle &v) { form(obj(j), v); }
std::size_t json_room(const Subtitle &v) { return cue_room(v); }
char *write_json(char *out, const Subtitle &v) { return write_cue(out, v); }
std::size_t json_room(const SubtitleRow &v) { return cue_room(v); }
char *write_json(char *out, const SubtitleRow &v) { return write_cue(out, v); }

void to_json(Json &j, const Word &v) {
    obj(j)("id", v.id)("video_id", v.video_id)("start_time", v.start_time)("end_time", v.end_time)(
        "text", v.text)("speaker", v.speaker)("confidence", v.confidence)("prosody_json",
                                                                          v.prosody_json);
}

void to_json(Json &j, const SubtitleTrack &v) {
    obj(j)("id", v.id)("video_id", v.video_id)("name", v.name)("source", v.source)("lang", v.lang)(
        "cues_json", v.cues_json)("position", v.position)("created_at", v.created_at)("is_second",
                                                                                      v.is_second);
}

void to_json(Json &j, const Speaker &v) {
    obj(j)("id", v.id)("name", v.name)("role", v.role)("hue", v.hue)("image", v.image)(
        "description", v.description)("tags", v.tags)("media_count", v.media_count)(
        "created_at", v.created_at)("updated_at", v.updated_at)("pinned_at", v.pinned_at);
}

void to_json(Json &j, const Entity &v) {
    obj(j)("id", v.id)("speaker_id", v.speaker_id)("video_id", v.video_id)("name", v.name)(
        "role", v.role)("hue", v.hue)("image", v.image)("description", v.description)("tags",
                                                                                      v.tags);
}

void to_json(Json &j, const SpeakerMediaSummary &v) {
    obj(j)("video_id", v.video_id)("video_title", v.video_title)("video_path", v.video_path)(
        "video_activated_path", v.video_activated_path)("entity_id", v.entity_id)("subtitle_count",
                                                                                  v.subtitle_count)(
        "total_duration_secs", v.total_duration_secs)("first_subtitle", v.first_subtitle);
}

} // namespace lumora::db::models
