#pragma once
// The eight study languages and the rules that settle which one applies: the learner's global
// choice, or one video's. Only the codes of this table ever reach language-dependent code.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::db {
class Connection;
class Database;
} // namespace lumora::db

namespace lumora::content_lang {

struct ContentLang {
    std::string_view code;
    std::string_view label_en;
    std::string_view label_native;
    std::string_view azure_locale;
    bool unspaced; // written without spaces between words
};

// In the order the interface lists them.
std::span<const ContentLang> table();

// The row whose code equals `code` byte for byte (no trimming, no case folding), or null.
const ContentLang *get(std::string_view code);
// The table's own code for a text that names a row; none otherwise, and for no text.
std::optional<std::string_view> validate(const std::optional<std::string> &code);
// The refusal of a code that names no row: "unknown language code: Some(\"zz\")".
std::string unknown_code_text(std::string_view code);

// The setting "target_language" when it names a row, else "en". Never fails.
std::string resolve_global(const db::Database &db);
std::string resolve_global(db::Connection &conn);
// The video's study_lang, else its main_track_lang, when either names a row; else the global
// choice. A missing video or a database failure also ends at the global choice. Never fails.
std::string resolve_for_video(const db::Database &db, std::int64_t video_id);
// The same on a connection the caller holds.
std::string resolve_for_video(db::Connection &conn, std::int64_t video_id);

} // namespace lumora::content_lang
