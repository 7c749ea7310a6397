// The settings table and the small state operations beside it.
#include <string>

#include "db/database.hpp"
#include "cards/due_conditions.hpp"

namespace lumora::db {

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
    return st.get_optional_text(0);
}

void Database::set_waveform_view_mode(std::int64_t video_id, std::string_view mode) const {
    auto conn = locked_conn();
    conn->execute("UPDATE videos SET waveform_view_mode = ?1 WHERE id = ?2", mode, video_id);
}

std::uint32_t Database::srs_due_total() const {
    const std::int64_t now = chrono_now_ms();
    auto conn = locked_conn();
    auto count = [&](std::string sql) {
        auto st = conn->prepare(sql);
        if (st.parameter_count() > 0)
            st.bind(1, now);
        st.step();
        return st.get_int(0);
    };
    auto vocab = count(std::string("SELECT COUNT(*) FROM vocab_cards vc WHERE ") +
                       vocabulary::kVocabDueCondition);
    auto sentences = count(std::string("SELECT COUNT(*) FROM sentence_cards sc WHERE ") +
                           vocabulary::kSentenceDueCondition);
    return static_cast<std::uint32_t>(vocab + sentences);
}

void Database::clear_note_embeddings() const {
    auto conn = locked_conn();
    conn->execute_batch("DELETE FROM note_embeddings");
}

} // namespace lumora::db
