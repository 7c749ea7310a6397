#pragma once
// Speaker pictures as files in the folder "speaker_images" of the application-data folder (served
// to the page by the "speakerimg" scheme). The speaker row keeps only the file name: the speaker
// id, "_", the first 8 bytes of the SHA-256 of the bytes in hex, ".jpg". Pictures converted from
// older inline data URLs are named by the id, "." and their own extension.
//
// A speaker id becomes part of a file name, so every operation that touches files first checks it
// against the id alphabet (ASCII letters, digits, "_" and "-"); anything else is refused before
// any file is created, written or removed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace lumora::speaker_images {

inline constexpr std::size_t kMaxSpeakerIdLength = 128;
// A speaker's picture is a small portrait: larger bytes are refused before anything is written.
inline constexpr std::size_t kMaxImageBytes = 10 * 1024 * 1024;

// Whether the id may name files: 1 to 128 characters of [A-Za-z0-9_-].
bool is_valid_speaker_id(std::string_view id);
// Throws Error("invalid speaker id: ...") unless the id passes the check above.
void require_valid_speaker_id(std::string_view id);

// The file name a picture with these bytes gets.
std::string file_name_for(std::string_view speaker_id, std::span<const std::uint8_t> bytes);
// Whether a file of the images folder belongs to the speaker: its name up to the first "." is the
// id itself (a converted picture) or the id, "_" and 16 hex digits (a saved one).
bool belongs_to(std::string_view file_name, std::string_view speaker_id);

// The images folder, created with its parents on each call. "app data dir: {}" when the
// application-data folder cannot be determined; the file-system error when it cannot be created.
std::filesystem::path images_dir();

// Writes the bytes as the speaker's one picture and answers its file name. Bytes over
// kMaxImageBytes are refused ("speaker image too large: ...") before any file is touched. The new
// file is written under a temporary name and renamed into place; the speaker's other files are
// removed only once it is complete, so a failed save leaves the previous picture where it was.
std::string save_bytes_in(const std::filesystem::path &folder, std::string_view speaker_id,
                          std::span<const std::uint8_t> bytes);
std::string save_bytes(std::string_view speaker_id, std::span<const std::uint8_t> bytes);

// Removes the speaker's files. A missing folder is no failure and files that cannot be removed are
// left; fails only when the folder cannot be listed (or the id is refused).
void delete_for_speaker_in(const std::filesystem::path &folder, std::string_view speaker_id);
void delete_for_speaker(std::string_view speaker_id);

// The absolute path of a stored file name as text (invalid UTF-8 replaced); the file need not
// exist. A name that is not a plain file name (empty, ".", "..", or with a "/") is refused.
std::string resolve(std::string_view file_name);

// Strict standard Base64 (RFC 4648 alphabet, "=" padding required, no stray bits); none when the
// text is not canonical Base64.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Start-up: converts speaker pictures still stored inline as "data:image/...;base64," URLs into
// files and stores their names, then empties every entity's image. A speaker whose value cannot
// be converted keeps it. Fails only when the folder or the list of inline pictures cannot be had.
void migrate_base64_to_files(const db::Database &db);
void migrate_base64_to_files_in(const std::filesystem::path &folder, const db::Database &db);

} // namespace lumora::speaker_images
