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

// What the dictionary holds of one word, for the suffix rules: its parts of speech as bits (no bit:
// not a word) and the part of speech of its first row, the sense a learner meets first.
enum WordClass : unsigned {
    kNounClass = 1,
    kVerbClass = 2,
    kAdjectiveClass = 4,
    kAdverbClass = 8,
    kOtherClass = 16, // function words and every other part of speech
};
struct WordSenses {
    unsigned classes = 0;
    std::string_view first; // a constant text, "" when the dictionary gives none
};
using SensesOf = std::function<WordSenses(std::string_view)>;

// One irregular form of WordNet's exception lists, with the part of speech of its list.
struct ExceptionForm {
    std::string_view surface, lemma, pos;
};

// The surface form to lemma pairs of the irregular table, in table order.
std::span<const std::pair<std::string_view, std::string_view>> irregular_table();

// The forms no suffix rule may cut: words the lexicon knows first as words of their own rather
// than as inflections ("need", "morning", "wedding", "early", "news", "physics", "his"), in byte
// order. Made at build time from the lexicon and WordNet, as are the two tables below.
std::span<const std::string_view> kept_forms();
bool is_kept_form(std::string_view word);
// The one- and two-letter words a suffix may be cut down to ("go" from "goes"), in byte order.
std::span<const std::string_view> short_words();
// WordNet's irregular forms of the dictionary's words ("began" -> "begin"), by surface form.
std::span<const ExceptionForm> exception_forms();

// The lemma of `token` (lower-cased in full Unicode first), with a hint at its part of speech.
// After the irregular table come the kept forms (their own lemma) and the exception lists (their
// lemma, when it is a word), then the suffix rules.
LemmaResult lemmatize(std::string_view token, const IsWord &is_word);
// The same against what the dictionary knows of each word. A suffix's candidate must be a word of
// a part of speech that suffix inflects (-ed, -ing: verbs; -s: nouns and verbs, a noun's -es only
// after a hissing sound; -er, -est and the adjective of -ly: adjectives), and no one- or
// two-letter word but a short word of the lexicon.
// A word kept whole is hinted by its first sense ("line" the noun, "friendly" the adjective), an
// irregular form lacking a hint of its own by its lemma's ("went" the verb), an exception by its
// list; a form cut by -s is hinted "noun" when it is a noun of its own ("hands"), else not at all
// ("likes", "rains": the reader falls back to the verb).
LemmaResult lemmatize(std::string_view token, const SensesOf &senses);
// The same for a token read in a line: a word in title case that does not start a sentence is a
// name and is only lower-cased (unless the irregular table holds it), so "James" stays "james".
LemmaResult lemmatize_in_sentence(std::string_view token, bool starts_sentence,
                                  const IsWord &is_word);
LemmaResult lemmatize_in_sentence(std::string_view token, bool starts_sentence,
                                  const SensesOf &senses);
// The reading of `token` as a form of a verb, against what the dictionary knows of each word: the
// irregular table's lemma when it is a verb, the exception lists' verbs, the verb tries of "-ing",
// "-ed" and "-s", else the word itself when it is a verb; none when no verb fits.
std::optional<LemmaResult> verb_reading(std::string_view token, const SensesOf &senses);
// The reading of `token` as the word before it in the same sentence governs it, given the
// token's own reading: after a form of "be" an "-ing" form is a verb ("was cooking") unless it is
// an adjective kept whole ("is interesting"); after "have" a past participle is one ("have
// travelled"); after a modal, "do" or "to" a base form is one ("can swim"; "to school" stays a
// noun); after a subject pronoun an "-ed" or base form is one ("we travelled", "we need").
// Only a reading as a noun, an adjective or no hint at all gives way; every other is kept.
LemmaResult governed_reading(std::string_view previous, std::string_view token, LemmaResult reading,
                             const SensesOf &senses);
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
