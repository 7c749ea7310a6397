#pragma once
// The speaker and entity commands: global speakers with their pictures, their appearances in
// single videos (entities), merging, and the attribution of cues to entities.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "commands/state.hpp"
#include "subtitles/records.hpp"

namespace lumora::commands {

namespace speakers {

// What an update does with the picture: {"kind": "keep" | "set" (with "bytes") | "clear"}.
struct ImageKeep {};
struct ImageSet {
    std::vector<std::uint8_t> bytes;
};
struct ImageClear {};
using ImageOp = std::variant<ImageKeep, ImageSet, ImageClear>;

// Argument of `create_speaker`: an object with camelCase keys or an array of six values.
struct SpeakerInput {
    std::string name;
    std::optional<std::string> role;
    std::optional<std::int64_t> hue;
    std::optional<std::vector<std::uint8_t>> image_bytes;
    std::optional<std::string> description;
    std::optional<std::string> tags;
};

// Argument of `update_speaker` and `update_entity`; every key required.
struct SpeakerPatch {
    std::string name;
    std::string role;
    std::int64_t hue = 0;
    ImageOp image_op;
    std::string description;
    std::string tags;
};

// The id suffix of speakers ("s_") and entities ("e_") made on request of the interface: 32
// random lower-case hex digits (no "_" or "." in it, so picture files never match two speakers).
std::string uuid_v4();

// The absolute path of a stored picture name; none for none, an empty name or a failure.
std::optional<std::string> resolve_speaker_image(const std::optional<std::string> &file_name);

std::vector<db::models::Speaker> list_speakers(AppState &state);
db::models::Speaker create_speaker(AppState &state, const SpeakerInput &input);
void update_speaker(AppState &state, const std::string &id, const SpeakerPatch &patch);
// The new `pinned_at`: a number, or null when unpinned.
db::models::Json set_speaker_pinned(AppState &state, const std::string &id, bool pinned);
void delete_speaker(AppState &state, const std::string &id);
std::string set_speaker_image(AppState &state, const std::string &speaker_id,
                              const std::vector<std::uint8_t> &bytes);
void clear_speaker_image(AppState &state, const std::string &speaker_id);
std::vector<db::models::SpeakerMediaSummary> get_speaker_media(AppState &state,
                                                               const std::string &speaker_id);
void merge_speakers(AppState &state, const std::string &source_id, const std::string &target_id);

std::vector<db::models::Entity> list_entities(AppState &state, std::int64_t video_id);
void update_entity(AppState &state, const std::string &id, const SpeakerPatch &patch);
db::models::Entity attach_speaker_to_media(AppState &state, std::int64_t video_id,
                                           const std::string &speaker_id);
void detach_entity(AppState &state, std::int64_t video_id, const std::string &entity_id);
std::int64_t merge_entities(AppState &state, std::int64_t video_id, const std::string &source_id,
                            const std::string &target_id);
std::int64_t reassign_entity_cues(AppState &state, std::int64_t video_id,
                                  const std::string &source_id, const std::string &target_id);
void set_subtitle_entity(AppState &state, std::int64_t subtitle_id,
                         const std::optional<std::string> &entity_id);

} // namespace speakers

template <> struct Decode<speakers::ImageOp> {
    static constexpr bool optional = false;
    static speakers::ImageOp from(const nlohmann::json &v);
};
template <> struct Decode<speakers::SpeakerInput> {
    static constexpr bool optional = false;
    static speakers::SpeakerInput from(const nlohmann::json &v);
};
template <> struct Decode<speakers::SpeakerPatch> {
    static constexpr bool optional = false;
    static speakers::SpeakerPatch from(const nlohmann::json &v);
};

} // namespace lumora::commands

namespace lumora::commands {
struct CommandSpec;
// The speaker and entity commands, in the program's order.
std::vector<CommandSpec> speakers_commands();
} // namespace lumora::commands
