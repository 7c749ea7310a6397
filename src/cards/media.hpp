#pragma once
// What the card commands do with card media and with content an edit makes stale: checking a
// name before a card takes it, attaching it, finding a card's current files, giving a file back
// when no card names it any more, the interface's path of a stored name, and clearing grammar
// readings and transcriptions after an edit.
//
// Nothing here fails its caller except validate_media_ref and attach_card_media; problems are
// printed to standard error or logged, as each says.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::vocabulary {

// The answer of the store commands: the stored name and its absolute path.
struct StoredMedia {
    std::string file;
    std::string path;
};
void to_json(nlohmann::ordered_json &j, const StoredMedia &m);

// In this order: the kind must be exactly "image" or "video" ("unknown media kind: {}"), the name
// a bare file name ("invalid media filename"), the folder available (its error), the file present
// there ("media file not found"). The extension is not compared with the kind.
void validate_media_ref(std::string_view name, std::string_view kind);

// Sets (both given) or clears (both none) the card's picture or clip and answers the name it held
// before. The check and the write happen under the card-media lock, so a reclaim or sweep cannot
// delete the file between them. The caller reclaims the previous name afterwards.
std::optional<std::string> attach_card_media(const db::Database &db, std::string_view card_id,
                                             const std::optional<std::string> &media_file,
                                             const std::optional<std::string> &media_kind);

// The card's current picture or clip, or the clip of one accent; none when there is none or the
// lookup failed (printed as "[vocab] lookup of {}'s previous media failed: {}" and
// "[vocab] lookup of {}'s {} clip failed: {}").
std::optional<std::string> previous_media_file(const db::Database &db, std::string_view card_id);
std::optional<std::string> previous_audio_file(const db::Database &db, std::string_view card_id,
                                               std::string_view accent);

// Deletes the named file when no card names it any more; count and delete under the card-media
// lock. Every failure leaves the file in place, silently.
void reclaim_media_file(const db::Database &db, const std::optional<std::string> &name);

// The absolute path of a stored name; none for none, and for a name that cannot be resolved
// (logged as "[card_media] failed to resolve media path for {}: {}").
std::optional<std::string> resolved_media_path(const std::optional<std::string> &name);

// After an edit: the grammar readings go when the word or the sentence changed (byte for byte);
// both transcriptions go when the word changed. Failures are logged and otherwise ignored.
void reset_grammar_after_edit(const db::Database &db, std::string_view card_id,
                              std::string_view word_before, std::string_view word_after,
                              std::string_view sentence_before, std::string_view sentence_after);
void reset_pronunciation_after_edit(const db::Database &db, std::string_view card_id,
                                    std::string_view word_before, std::string_view word_after);

} // namespace lumora::vocabulary
