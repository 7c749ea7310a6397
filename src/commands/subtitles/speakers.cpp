/*
 * Decodes the speaker records sent by the interface and carries out the speaker and entity
 * commands. Two stores have to agree: database rows, which hold only a picture's file name, and
 * the picture files themselves. A new picture is therefore written before the row that names it,
 * and removing an old one is a best effort that cannot stop the database step. Records returned to
 * the interface have the file name replaced by a resolved path. Database work runs inside
 * record_step, which gives failures the form the commands report.
 */
#include "commands/subtitles/speakers.hpp"

#include <system_error>

#include "base/error.hpp"
#include "base/random_id.hpp"
#include "commands/error.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"
#include "db/sqlite.hpp"
#include "subtitles/speaker_images.hpp"
#include "subtitles/speakers.hpp"

namespace lumora::commands {

namespace {

// Removing old picture files never fails a command.
template <typename F> void ignored(F &&f) {
    // Swallows standard exceptions only; anything else still passes through.
    try {
        std::forward<F>(f)();
    } catch (const std::exception &) {
    }
}

// The array form is read by position, so this check must come before v[0] to v[5] are touched:
// indexing a constant JSON array past its end is undefined. Five elements for SpeakerInput give
// "invalid length 5, expected struct SpeakerInput with 6 elements".
void require_six(const nlohmann::json &v, const char *record) {
    if (v.size() != 6)
        throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected struct " +
                          record + " with 6 elements");
}

// A picture names its speaker: one for an id no speaker has would be stored for nobody and
// reported as saved. The id's form is checked first, so a bad one never reaches the database.
void require_known_speaker(AppState &state, const std::string &id) {
    speaker_images::require_valid_speaker_id(id);
    // The lookup has its own record_step, so a database failure is not mistaken for an unknown
    // speaker.
    if (!record_step([&] { return db::speaker_exists(state.db, id); }))
        throw Error("unknown speaker: " + id);
}

} // namespace

speakers::ImageOp Decode<speakers::ImageOp>::from(const nlohmann::json &v) {
    // Only the object form is accepted here, even when the patch around it came as an array.
    // "bytes" is read for "set" alone; with "keep" or "clear" it is ignored if present.
    if (!v.is_object())
        mismatch(v, "internally tagged enum ImageOp");
    auto kind = record_field<std::string>(v, "kind");
    if (kind == "keep")
        return speakers::ImageKeep{};
    if (kind == "clear")
        return speakers::ImageClear{};
    if (kind == "set")
        return speakers::ImageSet{record_field<std::vector<std::uint8_t>>(v, "bytes")};
    throw DecodeError("unknown variant `" + kind + "`, expected one of `keep`, `set`, `clear`");
}

// Accepts a six-element array or an object with named fields. Everything but the name may be
// absent, and create_speaker fills the gaps with defaults.
speakers::SpeakerInput Decode<speakers::SpeakerInput>::from(const nlohmann::json &v) {
    speakers::SpeakerInput in;
    if (v.is_array()) {
        require_six(v, "SpeakerInput");
        // The positions are fixed: name, role, hue, picture bytes, description, tags. Moving a
        // line without its index changes what callers' arrays mean.
        in.name = Decode<std::string>::from(v[0]);
        in.role = Decode<std::optional<std::string>>::from(v[1]);
        in.hue = Decode<std::optional<std::int64_t>>::from(v[2]);
        in.image_bytes = Decode<std::optional<std::vector<std::uint8_t>>>::from(v[3]);
        in.description = Decode<std::optional<std::string>>::from(v[4]);
        in.tags = Decode<std::optional<std::string>>::from(v[5]);
        return in;
    }
    if (!v.is_object())
        mismatch(v, "struct SpeakerInput");
    in.name = record_field<std::string>(v, "name");
    in.role = record_field<std::optional<std::string>>(v, "role");
    in.hue = record_field<std::optional<std::int64_t>>(v, "hue");
    in.image_bytes = record_field<std::optional<std::vector<std::uint8_t>>>(v, "imageBytes");
    in.description = record_field<std::optional<std::string>>(v, "description");
    in.tags = record_field<std::optional<std::string>>(v, "tags");
    return in;
}

// Unlike SpeakerInput, this has no optional fields, because an update writes the whole set. The
// picture is an operation instead of bytes, so that "leave it as it is" can be told apart from
// "remove it".
speakers::SpeakerPatch Decode<speakers::SpeakerPatch>::from(const nlohmann::json &v) {
    speakers::SpeakerPatch p;
    if (v.is_array()) {
        require_six(v, "SpeakerPatch");
        p.name = Decode<std::string>::from(v[0]);
        p.role = Decode<std::string>::from(v[1]);
        p.hue = Decode<std::int64_t>::from(v[2]);
        p.image_op = Decode<speakers::ImageOp>::from(v[3]);
        p.description = Decode<std::string>::from(v[4]);
        p.tags = Decode<std::string>::from(v[5]);
        return p;
    }
    if (!v.is_object())
        mismatch(v, "struct SpeakerPatch");
    p.name = record_field<std::string>(v, "name");
    p.role = record_field<std::string>(v, "role");
    p.hue = record_field<std::int64_t>(v, "hue");
    p.image_op = record_field<speakers::ImageOp>(v, "imageOp");
    p.description = record_field<std::string>(v, "description");
    p.tags = record_field<std::string>(v, "tags");
    return p;
}

namespace speakers {

namespace {

// Leaves out image_op: update_speaker deals with the picture separately, and update_entity does
// not deal with it at all.
db::speakers::Fields fields_of(const SpeakerPatch &p) {
    return {p.name, p.role, p.hue, p.description, p.tags};
}

// A new id with the prefix that no row uses yet.
std::string fresh_id(const db::Database &db, const char *prefix,
                     bool (*exists)(const db::Database &, std::string_view)) {
    // The exists function decides which kind of row is checked, so one loop serves both speaker
    // ids ("s_") and entity ids ("e_"). A failing lookup throws and ends the loop.
    for (;;) {
        std::string id = prefix + uuid_v4();
        if (!exists(db, id))
            return id;
    }
}

// Takes its record by value and returns it with the stored file name replaced by a path. The
// result is for the interface and must not be written back to the database.
db::models::Speaker with_path(db::models::Speaker s) {
    s.image = resolve_speaker_image(s.image);
    return s;
}

db::models::Entity with_path(db::models::Entity e) {
    e.image = resolve_speaker_image(e.image);
    return e;
}

} // namespace

// Just the text random_id::hex(16) returns; no dashes or version digits are added.
std::string uuid_v4() { return random_id::hex(16); }

std::optional<std::string> resolve_speaker_image(const std::optional<std::string> &file_name) {
    // A missing name and an empty one both mean that there is no picture.
    if (!file_name || file_name->empty())
        return std::nullopt;
    try {
        return speaker_images::resolve(*file_name);
    } catch (const std::exception &) {
        // A picture that cannot be resolved is reported as none, so one bad file name does not
        // make a whole list fail.
        return std::nullopt;
    }
}

std::vector<db::models::Speaker> list_speakers(AppState &state) {
    auto list = record_step([&] { return db::list_speakers(state.db); });
    for (auto &s : list)
        s.image = resolve_speaker_image(s.image);
    return list;
}

db::models::Speaker create_speaker(AppState &state, const SpeakerInput &input) {
    const std::int64_t now = db::chrono_now_ms();
    // The id is needed before the row exists, because the picture is saved under it.
    const std::string id =
        record_step([&] { return fresh_id(state.db, "s_", &db::speaker_exists); });
    std::optional<std::string> image;
    // Only absent bytes skip this step; an empty byte list is still passed to save_bytes.
    if (input.image_bytes)
        image = record_step([&] { return speaker_images::save_bytes(id, *input.image_bytes); });
    db::speakers::Fields fields;
    fields.name = input.name;
    // value_or replaces absent values only, so a role sent as "" is stored as "" and not as the
    // default.
    fields.role = input.role.value_or(db::speakers::kDefaultRole);
    fields.hue = input.hue.value_or(db::speakers::kDefaultHue);
    fields.description = input.description.value_or("");
    fields.tags = input.tags.value_or(db::speakers::kDefaultTags);
    try {
        return with_path(
            record_step([&] { return db::create_speaker(state.db, id, fields, image, now); }));
    } catch (...) {
        // No row names the picture just written.
        if (image)
            ignored([&] { speaker_images::delete_for_speaker(id); });
        // ignored() has finished its own handler by now, so this rethrows the failure of the
        // database step, not one from the clean-up.
        throw;
    }
}

// The row is written with an explicit picture name each time, so each branch must leave in image
// the name the row should hold afterwards.
void update_speaker(AppState &state, const std::string &id, const SpeakerPatch &patch) {
    const std::int64_t now = db::chrono_now_ms();
    std::optional<std::string> image;
    if (std::holds_alternative<ImageKeep>(patch.image_op)) {
        // Keeping the picture means reading its present name and writing it back; an empty image
        // here would erase it from the row.
        image = record_step([&] { return db::get_speaker_image_filename(state.db, id); });
    } else if (std::holds_alternative<ImageClear>(patch.image_op)) {
        // image stays empty, and the update below stores that as no picture.
        ignored([&] { speaker_images::delete_for_speaker(id); });
    } else {
        const auto &bytes = std::get<ImageSet>(patch.image_op).bytes;
        // Checked before save_bytes, so that no file is written for an id without a speaker.
        require_known_speaker(state, id);
        image = record_step([&] { return speaker_images::save_bytes(id, bytes); });
    }
    record_step([&] { db::update_speaker(state.db, id, fields_of(patch), image, now); });
}

// A pin is stored as the time it was made, and unpinning passes no time. The answer is the value
// the database call returns, or JSON null when there is none.
db::models::Json set_speaker_pinned(AppState &state, const std::string &id, bool pinned) {
    std::optional<std::int64_t> at;
    if (pinned)
        at = db::chrono_now_ms();
    auto stored = record_step([&] { return db::set_speaker_pinned(state.db, id, at); });
    return stored ? db::models::Json(*stored) : db::models::Json(nullptr);
}

void delete_speaker(AppState &state, const std::string &id) {
    // A picture that cannot be removed does not keep the speaker's row from being deleted.
    ignored([&] { speaker_images::delete_for_speaker(id); });
    record_step([&] { db::delete_speaker(state.db, id); });
}

std::string set_speaker_image(AppState &state, const std::string &speaker_id,
                              const std::vector<std::uint8_t> &bytes) {
    require_known_speaker(state, speaker_id);
    auto name = record_step([&] { return speaker_images::save_bytes(speaker_id, bytes); });
    record_step([&] { db::set_speaker_image_filename(state.db, speaker_id, name); });
    // Resolved directly and not through resolve_speaker_image: a failure here reaches the caller,
    // where the lists would show no picture.
    return record_step([&] { return speaker_images::resolve(name); });
}

void clear_speaker_image(AppState &state, const std::string &speaker_id) {
    ignored([&] { speaker_images::delete_for_speaker(speaker_id); });
    record_step([&] { db::set_speaker_image_filename(state.db, speaker_id, std::nullopt); });
}

std::vector<db::models::SpeakerMediaSummary> get_speaker_media(AppState &state,
                                                               const std::string &speaker_id) {
    return record_step([&] { return db::get_speaker_media(state.db, speaker_id); });
}

void merge_speakers(AppState &state, const std::string &source_id, const std::string &target_id) {
    // Without this return, merging a speaker into itself would go on to delete the picture of the
    // speaker that is meant to remain.
    if (source_id == target_id)
        return;
    record_step([&] { db::merge_speakers(state.db, source_id, target_id); });
    // Runs only once the merge has succeeded, since a failure above throws; a failed merge leaves
    // the source's picture in place.
    ignored([&] { speaker_images::delete_for_speaker(source_id); });
}

std::vector<db::models::Entity> list_entities(AppState &state, std::int64_t video_id) {
    auto list = record_step([&] { return db::list_entities(state.db, video_id); });
    for (auto &e : list)
        e.image = resolve_speaker_image(e.image);
    return list;
}

void update_entity(AppState &state, const std::string &id, const SpeakerPatch &patch) {
    // The patch has the same shape as a speaker's, but its picture operation has no effect here,
    // because fields_of drops it.
    record_step([&] { db::update_entity(state.db, id, fields_of(patch)); });
}

db::models::Entity attach_speaker_to_media(AppState &state, std::int64_t video_id,
                                           const std::string &speaker_id) {
    // Drawing the id and attaching share one record_step, so a failure in either is reported
    // alike. The path is filled in afterwards.
    return with_path(record_step([&] {
        auto id = fresh_id(state.db, "e_", &db::entity_exists);
        return db::attach_speaker(state.db, id, speaker_id, video_id);
    }));
}

void detach_entity(AppState &state, std::int64_t video_id, const std::string &entity_id) {
    // The database function takes the entity before the video, the reverse of this command's
    // order.
    record_step([&] { db::detach_entity(state.db, entity_id, video_id); });
}

std::int64_t merge_entities(AppState &state, std::int64_t video_id, const std::string &source_id,
                            const std::string &target_id) {
    return record_step(
        [&] { return db::merge_entities(state.db, video_id, source_id, target_id); });
}

std::int64_t reassign_entity_cues(AppState &state, std::int64_t video_id,
                                  const std::string &source_id, const std::string &target_id) {
    return record_step(
        [&] { return db::reassign_entity_cues(state.db, video_id, source_id, target_id); });
}

void set_subtitle_entity(AppState &state, std::int64_t subtitle_id,
                         const std::optional<std::string> &entity_id) {
    // An absent entity_id is passed on as absent, not refused.
    record_step([&] { db::set_subtitle_entity(state.db, subtitle_id, entity_id); });
}

} // namespace speakers
} // namespace lumora::commands

namespace lumora::commands {

std::vector<CommandSpec> speakers_commands() {
    // The quoted names are the argument keys the interface sends, listed in the order of the bound
    // function's parameters. They are not uniform: some commands call the speaker "id" and others
    // "speakerId".
    return {
        {"list_speakers", Async, FailureType::CommandError,
         handler(&speakers::list_speakers, {"state"})},
        {"create_speaker", Async, FailureType::CommandError,
         handler(&speakers::create_speaker, {"state", "input"})},
        {"update_speaker", Async, FailureType::CommandError,
         handler(&speakers::update_speaker, {"state", "id", "patch"})},
        {"set_speaker_pinned", Async, FailureType::CommandError,
         handler(&speakers::set_speaker_pinned, {"state", "id", "pinned"})},
        {"delete_speaker", Async, FailureType::CommandError,
         handler(&speakers::delete_speaker, {"state", "id"})},
        {"set_speaker_image", Async, FailureType::CommandError,
         handler(&speakers::set_speaker_image, {"state", "speakerId", "bytes"})},
        {"clear_speaker_image", Async, FailureType::CommandError,
         handler(&speakers::clear_speaker_image, {"state", "speakerId"})},
        {"get_speaker_media", Async, FailureType::CommandError,
         handler(&speakers::get_speaker_media, {"state", "speakerId"})},
        {"merge_speakers", Async, FailureType::CommandError,
         handler(&speakers::merge_speakers, {"state", "sourceId", "targetId"})},
        {"list_entities", Async, FailureType::CommandError,
         handler(&speakers::list_entities, {"state", "videoId"})},
        {"update_entity", Async, FailureType::CommandError,
         handler(&speakers::update_entity, {"state", "id", "patch"})},
        {"attach_speaker_to_media", Async, FailureType::CommandError,
         handler(&speakers::attach_speaker_to_media, {"state", "videoId", "speakerId"})},
        {"detach_entity", Async, FailureType::CommandError,
         handler(&speakers::detach_entity, {"state", "videoId", "entityId"})},
        {"merge_entities", Async, FailureType::CommandError,
         handler(&speakers::merge_entities, {"state", "videoId", "sourceId", "targetId"})},
        {"reassign_entity_cues", Async, FailureType::CommandError,
         handler(&speakers::reassign_entity_cues, {"state", "videoId", "sourceId", "targetId"})},
        {"set_subtitle_entity", Async, FailureType::CommandError,
         handler(&speakers::set_subtitle_entity, {"state", "subtitleId", "entityId"})},
    };
}

} // namespace lumora::commands
