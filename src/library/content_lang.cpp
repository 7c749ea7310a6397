/*
 * Holds the table of content languages and picks the code that applies to a video or to the
 * program as a whole. For a video the choice goes from its study language to its main track's
 * language, then to the stored global setting, and ends at "en"; a stored code counts only when
 * the table has it. The overloads that take a Database obtain a locked connection and pass it to
 * those that take a Connection, where the queries run.
 */
#include "library/content_lang.hpp"

#include <array>

#include <sqlite3.h>

#include "base/quoted.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace lumora::content_lang {
namespace {

// get() hands out pointers into this array and table() a span over it; both stay valid for the
// whole run because the array has static storage.
constexpr std::array<ContentLang, 8> kTable{{
    {"en", "English", "English", "en-US", false},
    {"es", "Spanish", "Español", "es-ES", false},
    {"fr", "French", "Français", "fr-FR", false},
    {"de", "German", "Deutsch", "de-DE", false},
    {"it", "Italian", "Italiano", "it-IT", false},
    {"ja", "Japanese", "日本語", "ja-JP", true},
    {"ko", "Korean", "한국어", "ko-KR", false},
    {"zh", "Chinese", "中文", "zh-CN", true},
}};

} // namespace

std::span<const ContentLang> table() { return kTable; }

const ContentLang *get(std::string_view code) {
    for (const auto &row : kTable)
        if (row.code == code)
            return &row;
    return nullptr;
}

std::optional<std::string_view> validate(const std::optional<std::string> &code) {
    if (!code)
        return std::nullopt;
    // The view comes from the table row, not from the argument, so it stays valid after `code` is
    // gone.
    if (const auto *row = get(*code))
        return row->code;
    return std::nullopt;
}

std::string unknown_code_text(std::string_view code) {
    return "unknown language code: Some(" + debug_quoted(code) + ")";
}

std::string resolve_global(db::Connection &conn) {
    try {
        auto st = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
        st.bind(1, std::string_view("target_language"));
        // The match is exact: a stored "EN" or "pt" finds no row and ends at the default below,
        // like a missing setting.
        if (st.step())
            if (const auto *row = get(st.get_text(0)))
                return std::string(row->code);
    } catch (const std::exception &) {
        // An unreadable setting counts as none.
    }
    return "en";
}

std::string resolve_global(const db::Database &db) {
    try {
        auto conn = db.locked_conn();
        return resolve_global(*conn);
    } catch (const std::exception &) {
        return "en";
    }
}

std::string resolve_for_video(db::Connection &conn, std::int64_t video_id) {
    std::optional<std::string> study_lang;
    std::optional<std::string> main_track_lang;
    bool found = false;
    try {
        auto st = conn.prepare("SELECT study_lang, main_track_lang FROM videos WHERE id = ?1");
        st.bind(1, video_id);
        if (st.step()) {
            // A stored value that is not text reads as a failed query, as a typed read would.
            auto is_text = [&](int col) {
                // Asked before the values are read, because SQLite leaves the column type
                // undefined once a value has been converted.
                int type = sqlite3_column_type(st.handle(), col);
                return type == SQLITE_TEXT || type == SQLITE_NULL;
            };
            // One column of another type discards both: with a number in `study_lang`, a valid
            // "ja" in `main_track_lang` is ignored too and the global setting decides.
            if (is_text(0) && is_text(1)) {
                study_lang = st.get_optional_text(0);
                main_track_lang = st.get_optional_text(1);
                found = true;
            }
        }
    } catch (const std::exception &) {
        found = false;
    }
    // An unknown code is passed over, not an error: "pt" followed by "ja" gives "ja".
    if (found)
        for (const auto &candidate : {study_lang, main_track_lang})
            if (candidate)
                if (const auto *row = get(*candidate))
                    return std::string(row->code);
    return resolve_global(conn);
}

std::string resolve_for_video(const db::Database &db, std::int64_t video_id) {
    try {
        auto conn = db.locked_conn();
        return resolve_for_video(*conn, video_id);
    } catch (const std::exception &) {
        // Without a connection the global setting cannot be read either, so the default is
        // answered directly.
        return "en";
    }
}

} // namespace lumora::content_lang
