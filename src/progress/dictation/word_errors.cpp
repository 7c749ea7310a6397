/*
 * Walks the stored attempts once and adds one to a per-word counter for each wrong, missing or
 * extra token. Unusable data is dropped at the smallest level that holds it: an unreadable
 * document costs the whole attempt, a malformed token only itself.
 */
#include "progress/dictation/word_errors.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "base/unicode.hpp"

namespace lumora::dictation_words {
namespace {

std::optional<std::string> text_member(const nlohmann::json &o, const char *key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::unordered_map<std::string, WordErrorCounts>
count_word_errors(const std::vector<db::models::DictationAttemptRow> &attempts) {
    std::unordered_map<std::string, WordErrorCounts> out;
    for (const auto &attempt : attempts) {
        nlohmann::json doc;
        try {
            doc = json_strict::parse_bounded(attempt.word_diff_json);
        } catch (const std::exception &) {
            continue;
        }
        if (!doc.is_object())
            continue;
        auto tokens = doc.find("tokens");
        if (tokens == doc.end() || !tokens->is_array())
            continue;
        for (const auto &t : *tokens) {
            if (!t.is_object())
                continue;
            // An absent status becomes "", which matches no branch below, so the token is dropped
            // where the counter is tested. "correct" goes the same way.
            const std::string status = text_member(t, "status").value_or("");
            // A "ref" that is there but not a text does not fall back to "reference".
            const auto ref =
                t.contains("ref") ? text_member(t, "ref") : text_member(t, "reference");
            std::optional<std::string> word;
            // The branches only choose which field to raise and which word to file it under; one
            // increment then serves all three.
            std::uint32_t WordErrorCounts::*counter = nullptr;
            if (status == "wrong")
                word = ref, counter = &WordErrorCounts::wrong;
            else if (status == "missing")
                word = ref, counter = &WordErrorCounts::missing;
            else if (status == "extra")
                word = text_member(t, "typed"), counter = &WordErrorCounts::extra;
            if (!counter || !word)
                continue;
            // The first sight of a word creates a zeroed entry. "The" wrong once and "the" missing
            // once share one entry, with wrong 1 and missing 1.
            ++(out[unicode::to_lower(*word)].*counter);
        }
    }
    return out;
}

} // namespace lumora::dictation_words
