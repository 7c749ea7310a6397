/*
 * Connects cards to files in the card media folder and clears content that an edit has made stale.
 * A card takes a file in three steps: attach_card_media checks the new name, remembers the old one
 * and writes the row, and the caller then passes the old name to reclaim_media_file. Attaching and
 * reclaiming share the card-media lock, which keeps a file from being deleted between its check
 * and the write that names it. The lookups, the reclaim and the resets catch standard exceptions,
 * so trouble with an old file or a cleared column does not fail the card command.
 */
#include "cards/media.hpp"

#include <cstdio>
#include <filesystem>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "cards/card_media.hpp"
#include "cards/content_rows.hpp"
#include "cards/media_rows.hpp"

namespace lumora::vocabulary {
namespace {

// Card ids and names come from the interface or from rows; their line breaks are escaped so a
// line of the error stream or the log is one record.
std::string shown(std::string_view text) { return logging::escape_line_breaks(text); }

auto log() { return logging::logger("lumora_lib::vocabulary"); }

} // namespace

// Appends straight to the ordered object's underlying sequence, which fixes the key order as file,
// then path. Appending this way does not look for an existing key, so each name added here must be
// distinct.
void to_json(nlohmann::ordered_json &j, const StoredMedia &m) {
    j = nlohmann::ordered_json::object();
    auto &members = j.get_ref<nlohmann::ordered_json::object_t &>();
    members.emplace_back("file", m.file);
    members.emplace_back("path", m.path);
}

void validate_media_ref(std::string_view name, std::string_view kind) {
    if (kind != "image" && kind != "video")
        throw Error("unknown media kind: " + std::string(kind));
    // The name has to pass as a bare file name before it is joined to the folder below; otherwise
    // the lookup could test a path outside that folder.
    card_media::require_valid_name(name);
    const auto folder = card_media::media_dir();
    std::error_code ec;
    // The error code overload does not throw on a file system error but answers false, so an
    // unreadable entry is reported as not found, like a missing one.
    if (!std::filesystem::is_regular_file(folder / std::string(name), ec))
        throw Error("media file not found");
}

std::optional<std::string> attach_card_media(const db::Database &db, std::string_view card_id,
                                             const std::optional<std::string> &media_file,
                                             const std::optional<std::string> &media_kind) {
    auto guard = card_media::lock();
    if (media_file && media_kind)
        validate_media_ref(*media_file, *media_kind);
    // Read before the update, which overwrites the only place the old name is held. If the lookup
    // fails the attach still goes ahead and answers none, so the caller has nothing to reclaim.
    auto previous = previous_media_file(db, card_id);
    db::vocab_set_card_media(db, card_id, media_file, media_kind);
    return previous;
}

std::optional<std::string> previous_media_file(const db::Database &db, std::string_view card_id) {
    try {
        return db::vocab_card_media_file(db, card_id);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[vocab] lookup of %s's previous media failed: %s\n",
                     shown(card_id).c_str(), e.what());
        return std::nullopt;
    }
}

std::optional<std::string> previous_audio_file(const db::Database &db, std::string_view card_id,
                                               std::string_view accent) {
    try {
        return db::vocab_audio_file(db, card_id, accent);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[vocab] lookup of %s's %s clip failed: %s\n", shown(card_id).c_str(),
                     shown(accent).c_str(), e.what());
        return std::nullopt;
    }
}

void reclaim_media_file(const db::Database &db, const std::optional<std::string> &name) {
    if (!name)
        return;
    try {
        auto guard = card_media::lock();
        // The count is taken after the card row has changed, so it shows whether any card still
        // needs the file. If a card is given the "a.png" it already had, the previous name is
        // "a.png" too, the count is 1 and the file stays.
        if (db::vocab_media_file_ref_count(db, *name) == 0)
            card_media::delete_file(*name);
    } catch (const std::exception &) {
        // The file stays; the next launch's sweep takes it if no card names it.
    }
}

std::optional<std::string> resolved_media_path(const std::optional<std::string> &name) {
    if (!name)
        return std::nullopt;
    try {
        return card_media::resolve(*name);
    } catch (const std::exception &e) {
        log()->error("[card_media] failed to resolve media path for {}: {}", shown(*name),
                     e.what());
        return std::nullopt;
    }
}

void reset_grammar_after_edit(const db::Database &db, std::string_view card_id,
                              std::string_view word_before, std::string_view word_after,
                              std::string_view sentence_before, std::string_view sentence_after) {
    if (word_before == word_after && sentence_before == sentence_after)
        return;
    try {
        // None stores NULL, which reads back as no readings, so the card counts as needing a fill
        // again.
        db::vocab_set_grammar(db, card_id, std::nullopt);
    } catch (const std::exception &e) {
        log()->error("[grammar] clearing grammar for {} failed: {}", shown(card_id), e.what());
    }
}

void reset_pronunciation_after_edit(const db::Database &db, std::string_view card_id,
                                    std::string_view word_before, std::string_view word_after) {
    if (word_before == word_after)
        return;
    for (const char *accent : {"us", "uk"}) {
        // Each accent has its own try block, so a failure on "us" still lets "uk" be cleared.
        try {
            db::vocab_set_ipa(db, card_id, accent, std::nullopt);
        } catch (const std::exception &e) {
            log()->error("[pronunciation] clearing {} IPA for {} failed: {}", accent,
                         shown(card_id), e.what());
        }
    }
}

} // namespace lumora::vocabulary
