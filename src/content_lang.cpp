/*
 * Holds a fixed table of content languages and looks up rows by exact code.
 */
#include "content_lang.hpp"

#include <array>

namespace lumora::content_lang {
namespace {

// The size must match the rows: with fewer, value-initialised rows would fill the end.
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

std::span<const ContentLang> table() {
    return kTable;
}

const ContentLang *get(std::string_view code) {
    // Case-sensitive, so "EN" and "en-US" find nothing.
    for (const auto &row : kTable)
        if (row.code == code)
            return &row;
    return nullptr;
}

std::optional<std::string_view> validate(const std::optional<std::string> &code) {
    if (!code)
        return std::nullopt;
    // Returns the table's view, not the caller's text, so it outlives the argument.
    if (const auto *row = get(*code))
        return row->code;
    return std::nullopt;
}

} // namespace lumora::content_lang
