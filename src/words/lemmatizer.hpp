#pragma once
// English surface words to their dictionary forms with a part-of-speech hint: a table of
// irregular forms and a ladder of suffix rules, each rule accepted only when its result is a word
// of the dictionary. The dictionary comes in as a membership test (asked with lower-case texts
// only), so the module holds no dictionary and does no input or output. Every function is pure
// and safe from any thread; the irregular table is built once, on first use.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lumora::vocabulary::lemmatizer {

struct LemmaResult {
    std::string lemma;
    std::string_view pos; // "verb", "noun", "adjective", "adverb" or "" for no hint
};

using IsWord = std::function<bool(std::string_view)>;

// The surface form to lemma pairs of the irregular table, in table order.
std::span<const std::pair<std::string_view, std::string_view>> irregular_table();

// The -s forms that are no plurals and that no suffix rule may strip ("news", "species",
// "physics", "his", "yours"), in byte order. Made at build time from the lexicon.
std::span<const std::string_view> kept_forms();
bool is_kept_form(std::string_view word);

// The lemma of `token` (lower-cased in full Unicode first), with a hint at its part of speech.
// A kept form is its own lemma; it is looked up after the irregular table, before the suffix
// rules.
LemmaResult lemmatize(std::string_view token, const IsWord &is_word);
// The same for a token read in a line: a word in title case that does not start a sentence is a
// name and is only lower-cased (unless the irregular table holds it), so "James" stays "james".
LemmaResult lemmatize_in_sentence(std::string_view token, bool starts_sentence,
                                  const IsWord &is_word);
// The irregular table's lemma for exactly `word` (no trimming or case change), or none.
std::optional<std::string_view> irregular_lemma(std::string_view word);
// "adverb", "verb", "noun", "adjective" or "" from the word's ending, byte for byte.
std::string_view pos_hint_from_surface(std::string_view word);
// The stem for a lemma that got a final "e" its surface never had ("pointe" for "pointing"),
// when the stem is a word and the lemma is not; none otherwise.
std::optional<std::string> undo_unchecked_silent_e(std::string_view lemma, std::string_view surface,
                                                   const IsWord &is_word);
// Repairs over-reduced lemmas: Latin plurals that stand for themselves ("data" for "datum") and
// a silent "e" a stem lost ("hope" for "hop" from "hoping"); else the lemma exactly as given.
std::string correct_over_lemmatization(std::string_view lemma, std::string_view surface,
                                       const IsWord &is_word);

} // namespace lumora::vocabulary::lemmatizer
