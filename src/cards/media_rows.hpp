#pragma once
// The card-media references of vocabulary cards: the picture or clip ("media_file" with
// "media_kind"), the clip of each accent ("audio_us_file", "audio_uk_file"), all bare names in
// the card media folder, and the path of the generated example audio ("audio_path"), which is
// not card media. Also the reference count that decides when a stored file may go.
//
// Writers bind none as NULL and change nothing for an unknown card; readers answer none both for
// an unknown card and for NULL. Accents other than "us" and "uk" fail before any access.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace lumora::db {

void vocab_set_card_media(const Database &db, std::string_view card_id,
                          const std::optional<std::string> &media_file,
                          const std::optional<std::string> &media_kind);
std::optional<std::string> vocab_card_media_file(const Database &db, std::string_view card_id);
std::optional<std::string> vocab_audio_file(const Database &db, std::string_view card_id,
                                            std::string_view accent);
void vocab_set_audio_file(const Database &db, std::string_view card_id, std::string_view accent,
                          const std::optional<std::string> &file);
void vocab_set_audio_path(const Database &db, std::string_view card_id, std::string_view path,
                          std::int64_t generated_at_ms);
// Cards holding the name in any of the three columns (a card holding it twice counts once).
std::int64_t vocab_media_file_ref_count(const Database &db, std::string_view name);
// Every name any card holds in the three columns, each once.
std::vector<std::string> vocab_all_media_files(const Database &db);

} // namespace lumora::db
