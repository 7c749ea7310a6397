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
#include <vector>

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
// What WordNet's tagged corpus reads a form as where grammar allows two readings, in byte order:
// -ing nouns that stay nouns after "be" ("it was evening", where "was cooking" is the verb), and
// -ed and -ing forms that stay adjectives after a subject ("tired", where "baked" is the verb).
std::span<const std::string_view> ing_nouns();
std::span<const std::string_view> participle_adjectives();
// The verbs WordNet gives a sense that takes "to" and an infinitive ("want", "try"), in byte order.
std::span<const std::string_view> infinitive_verbs();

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
// irregular table's lemma when it is a verb, the exception lists' verbs, the word itself when it
// is a verb's base form of its own ("feed", "string": never "fee", "str"), then the verb tries of
// "-ing", "-ed" and "-s", each only where the stem's spelling inflects so ("hoped" is no form of
// "hop"); none when no verb fits.
std::optional<LemmaResult> verb_reading(std::string_view token, const SensesOf &senses);

// One word of a line: whether it starts a sentence, and whether it starts a clause inside one
// (it follows a comma, a semicolon or a colon).
struct LineWord {
    std::string_view text;
    bool starts_sentence = false;
    bool starts_clause = false;
};
// The readings of a line's words: each word's own (lemmatize_in_sentence), given way, where it is
// a noun, an adjective or unhinted, to the verb the words before it in the same sentence govern:
// - after a form of "be", an "-ing" form ("was cooking"), unless an adjective kept whole ("is
//   interesting") or a noun the tagged corpus reads so ("it was evening");
// - after "have", a past participle: a form of another verb ("have travelled", not "have seed");
// - after a modal or "do", a base form ("can swim");
// - after "to", a base form where the word before "to" takes an infinitive ("want to travel")
//   or the form has no noun reading; never a place ("go to school", "to court");
// - after a subject pronoun, a base form or an "-ed" form ("we need", "we travelled"); "it" and
//   "you" are subjects only at the start of a clause, after a conjunction or after an auxiliary
//   ("give it time" stays the noun);
// - an "-ed" form of another verb after a noun subject ("My mother baked", "John travelled"), or
//   after a conjunction or a comma once the sentence has a verb in the past ("We travelled far,
//   baked bread and preferred tea"), unless the corpus reads it as an adjective ("tired").
// Every other reading is kept.
std::vector<LemmaResult> read_line(std::span<const LineWord> words, const SensesOf &senses);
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
