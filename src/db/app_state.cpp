// The settings table and the small state operations beside it.
#include <string>

#include "db/database.hpp"

namespace lumora::db {

// A key that was never stored gives none, while one stored with an empty text gives an empty
// string, so callers can tell the two apart.
std::optional<std::string> Database::setting_get(std::string_view key) const {
    auto conn = locked_conn();
    auto st = conn->prepare("SELECT value FROM app_settings WHERE key = ?1");
    st.bind(1, key);
    if (!st.step())
        return std::nullopt;
    return st.get_text(0);
}

void Database::setting_set(std::string_view key, std::string_view value) const {
    auto conn = locked_conn();
    // One upsert, so two callers setting a new key at once cannot both find it missing; the later
    // value wins. ON CONFLICT(key) needs a unique key column.
    conn->execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, value);
}

std::optional<std::string> Database::get_waveform_view_mode(std::int64_t video_id) const {
    auto conn = locked_conn();
    auto st = conn->prepare("SELECT waveform_view_mode FROM videos WHERE id = ?1");
    st.bind(1, video_id);
    if (!st.step())
        throw no_rows_error();
    // None here means the video exists but its column is NULL.
    return st.get_optional_text(0);
}

void Database::set_waveform_view_mode(std::int64_t video_id, std::string_view mode) const {
    auto conn = locked_conn();
    // SQLite counts an UPDATE that matches no row as a success.
    conn->execute("UPDATE videos SET waveform_view_mode = ?1 WHERE id = ?2", mode, video_id);
}

void Database::clear_note_embeddings() const {
    auto conn = locked_conn();
    conn->execute_batch("DELETE FROM note_embeddings");
}

} // namespace lumora::db
