#include "words/lemmatizer.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::vocabulary::lemmatizer {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<Pair, 195> kIrregular{{
    {"am", "be"},           {"is", "be"},          {"are", "be"},          {"was", "be"},
    {"were", "be"},         {"been", "be"},        {"being", "be"},        {"has", "have"},
    {"had", "have"},        {"having", "have"},    {"does", "do"},         {"did", "do"},
    {"done", "do"},         {"doing", "do"},       {"went", "go"},         {"gone", "go"},
    {"going", "go"},        {"came", "come"},      {"coming", "come"},     {"became", "become"},
    {"becoming", "become"}, {"saw", "see"},        {"seen", "see"},        {"seeing", "see"},
    {"heard", "hear"},      {"hearing", "hear"},   {"said", "say"},        {"saying", "say"},
    {"told", "tell"},       {"telling", "tell"},   {"spoke", "speak"},     {"spoken", "speak"},
    {"speaking", "speak"},  {"got", "get"},        {"gotten", "get"},      {"getting", "get"},
    {"gave", "give"},       {"given", "give"},     {"giving", "give"},     {"took", "take"},
    {"taken", "take"},      {"taking", "take"},    {"made", "make"},       {"making", "make"},
    {"putting", "put"},     {"setting", "set"},    {"thought", "think"},   {"thinking", "think"},
    {"knew", "know"},       {"known", "know"},     {"knowing", "know"},    {"found", "find"},
    {"finding", "find"},    {"left", "leave"},     {"leaving", "leave"},   {"felt", "feel"},
    {"feeling", "feel"},    {"brought", "bring"},  {"bringing", "bring"},  {"bought", "buy"},
    {"buying", "buy"},      {"caught", "catch"},   {"catching", "catch"},  {"taught", "teach"},
    {"teaching", "teach"},  {"ran", "run"},        {"running", "run"},     {"sat", "sit"},
    {"sitting", "sit"},     {"stood", "stand"},    {"standing", "stand"},  {"lay", "lie"},
    {"lain", "lie"},        {"lying", "lie"},      {"laid", "lay"},        {"laying", "lay"},
    {"held", "hold"},       {"holding", "hold"},   {"kept", "keep"},       {"keeping", "keep"},
    {"lost", "lose"},       {"losing", "lose"},    {"won", "win"},         {"winning", "win"},
    {"meant", "mean"},      {"meaning", "mean"},   {"reading", "read"},    {"wrote", "write"},
    {"written", "write"},   {"writing", "write"},  {"drove", "drive"},     {"driven", "drive"},
    {"driving", "drive"},   {"rode", "ride"},      {"ridden", "ride"},     {"riding", "ride"},
    {"rose", "rise"},       {"risen", "rise"},     {"rising", "rise"},     {"fell", "fall"},
    {"fallen", "fall"},     {"falling", "fall"},   {"ate", "eat"},         {"eaten", "eat"},
    {"eating", "eat"},      {"drank", "drink"},    {"drunk", "drink"},     {"drinking", "drink"},
    {"slept", "sleep"},     {"sleeping", "sleep"}, {"swam", "swim"},       {"swum", "swim"},
    {"swimming", "swim"},   {"flew", "fly"},       {"flown", "fly"},       {"flying", "fly"},
    {"fought", "fight"},    {"fighting", "fight"}, {"grew", "grow"},       {"grown", "grow"},
    {"growing", "grow"},    {"showed", "show"},    {"shown", "show"},      {"showing", "show"},
    {"threw", "throw"},     {"thrown", "throw"},   {"throwing", "throw"},  {"blew", "blow"},
    {"blown", "blow"},      {"blowing", "blow"},   {"drew", "draw"},       {"drawn", "draw"},
    {"drawing", "draw"},    {"broke", "break"},    {"broken", "break"},    {"breaking", "break"},
    {"chose", "choose"},    {"chosen", "choose"},  {"choosing", "choose"}, {"spent", "spend"},
    {"spending", "spend"},  {"sent", "send"},      {"sending", "send"},    {"built", "build"},
    {"building", "build"},  {"lent", "lend"},      {"lending", "lend"},    {"bent", "bend"},
    {"bending", "bend"},    {"paid", "pay"},       {"paying", "pay"},      {"quitting", "quit"},
    {"shutting", "shut"},   {"cutting", "cut"},    {"hitting", "hit"},     {"hurting", "hurt"},
    {"costing", "cost"},    {"letting", "let"},    {"could", "can"},       {"would", "will"},
    {"should", "shall"},    {"might", "may"},      {"must", "must"},       {"children", "child"},
    {"men", "man"},         {"women", "woman"},    {"people", "person"},   {"feet", "foot"},
    {"teeth", "tooth"},     {"mice", "mouse"},     {"geese", "goose"},     {"oxen", "ox"},
    {"us", "we"},           {"our", "we"},         {"ours", "we"},         {"them", "they"},
    {"their", "they"},      {"theirs", "they"},    {"him", "he"},          {"my", "i"},
    {"mine", "i"},          {"me", "i"},           {"its", "it"},          {"better", "good"},
    {"best", "good"},       {"worse", "bad"},      {"worst", "bad"},       {"more", "much"},
    {"most", "much"},       {"less", "little"},    {"least", "little"},    {"further", "far"},
    {"furthest", "far"},    {"farther", "far"},    {"farthest", "far"},
}};

// Lemma, surface and the text that stands for both.
struct LatinPlural {
    std::string_view lemma, surface, result;
};
constexpr std::array<LatinPlural, 5> kLatinPlurals{{
    {"datum", "data", "data"},
    {"medium", "media", "media"},
    {"agendum", "agenda", "agenda"},
    {"bacterium", "bacteria", "bacteria"},
    {"candelabrum", "candelabra", "candelabra"},
}};

const std::unordered_map<std::string_view, std::string_view> &irregular_map() {
    // A function-local static: one thread builds it, any others arriving meanwhile wait.
    static const std::unordered_map<std::string_view, std::string_view> map(kIrregular.begin(),
                                                                            kIrregular.end());
    return map;
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string_view drop(std::string_view s, std::size_t n) { return s.substr(0, s.size() - n); }

std::string concat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
}

// Ends consonant, vowel, consonant, as stems that double their last letter do ("stop"); a final
// "w", "x" or "y" never doubles ("show", "fix", "play").
bool ends_cvc(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 2)
        return false;
    const char last = s[n - 1];
    if (is_vowel(last) || last == 'y' || last == 'w' || last == 'x' || !is_vowel(s[n - 2]))
        return false;
    return n == 2 || !is_vowel(s[n - 3]);
}

// One group of vowels: a stem of one syllable ("hop", "stop"; not "visit").
bool one_syllable(std::string_view s) {
    int groups = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (is_vowel(s[i]) && (i == 0 || !is_vowel(s[i - 1])))
            ++groups;
    return groups == 1;
}

// Bytes, and ASCII only: the last two bytes of a doubled non-ASCII letter are never one character.
bool ends_doubled(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 2)
        return false;
    const auto last = static_cast<unsigned char>(s[n - 1]);
    return last < 0x80 && s[n - 2] == s[n - 1] && !is_vowel(s[n - 1]);
}

using utf8::ascii_lower;

bool equal_ascii_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string trimmed_lower(std::string_view s) { return ascii_lower(utf8::trim(s)); }

// How strictly the suffix rules take a candidate: only as a word (the membership test), or as a
// word of the parts of speech its suffix inflects, with the short-word rule and first senses.
struct Dictionary {
    SensesOf senses;
    bool strict;
};

constexpr unsigned kAnyClass =
    kNounClass | kVerbClass | kAdjectiveClass | kAdverbClass | kOtherClass;
constexpr unsigned kNounOrVerb = kNounClass | kVerbClass;

bool is_short_word(std::string_view w) {
    static const std::unordered_set<std::string_view> words(short_words().begin(),
                                                            short_words().end());
    return words.contains(w);
}

// The tries of one rule: the first candidate that is a word of the classes the rule inflects.
struct Ladder {
    const Dictionary &dict;
    std::optional<LemmaResult> found;
    void attempt(std::string candidate, std::string_view pos, unsigned classes) {
        if (found)
            return;
        const WordSenses s = dict.senses(candidate);
        if (s.classes == 0)
            return;
        if (dict.strict &&
            ((s.classes & classes) == 0 || (candidate.size() <= 2 && !is_short_word(candidate))))
            return;
        found = LemmaResult{std::move(candidate), pos};
    }
};

// The tries of "-ing" and "-ed" for the stem s, each only where spelling makes the form so: a
// silent "e" dropped ("hoping": "hope" before "hop"); the stem as it is, unless a stem of one
// syllable that would have doubled its last letter ("hoped" is no form of "hop"); a doubled last
// letter only after a stem that doubles ("stopped", "travelled"; "added" is no form of "ad").
void verb_tries(Ladder &ladder, std::string_view s) {
    const bool doubles = ends_cvc(s);
    if (doubles)
        ladder.attempt(concat(s, "e"), "verb", kVerbClass);
    if (!(doubles && one_syllable(s)))
        ladder.attempt(std::string(s), "verb", kVerbClass);
    if (ends_doubled(s) && ends_cvc(drop(s, 1)))
        ladder.attempt(std::string(drop(s, 1)), "verb", kVerbClass);
    ladder.attempt(concat(s, "e"), "verb", kVerbClass);
}

// What the built-in tables say of a form: kept whole, or its irregular lemmas. One lookup per
// token serves both tables.
struct FormEntry {
    bool kept = false;
    std::span<const ExceptionForm> exceptions;
};

const std::unordered_map<std::string_view, FormEntry> &form_tables() {
    // Built once; any thread arriving meanwhile waits.
    static const auto map = [] {
        std::unordered_map<std::string_view, FormEntry> m;
        for (std::string_view w : kept_forms())
            m[w].kept = true;
        // The exceptions come sorted by surface form: each form's lemmas lie side by side.
        const auto all = exception_forms();
        for (std::size_t i = 0; i < all.size();) {
            std::size_t j = i;
            while (j < all.size() && all[j].surface == all[i].surface)
                ++j;
            m[all[i].surface].exceptions = all.subspan(i, j - i);
            i = j;
        }
        return m;
    }();
    return map;
}

unsigned class_of(std::string_view pos) {
    return pos == "verb" ? kVerbClass : pos == "noun" ? kNounClass : kAdjectiveClass;
}

// Whether a hint names a verb of any kind ("verb", "modal verb", "auxiliary verb").
bool verb_family(std::string_view pos) { return pos.ends_with("verb") && pos != "adverb"; }

// Whether an irregular form is a form of a full verb: the table lists those first, up to the
// modals ("could").
bool irregular_verb_form(std::string_view surface) {
    static const std::unordered_set<std::string_view> forms = [] {
        std::unordered_set<std::string_view> out;
        for (const auto &[form, lemma] : kIrregular) {
            if (form == "could")
                break;
            out.insert(form);
        }
        return out;
    }();
    return forms.contains(surface);
}

// The hint of an irregular form: its own, else (strictly) the lemma's first sense; a past form
// reads as its verb whatever the lemma's first sense ("drove", "fell": not the noun "drive").
std::string_view table_hint(const Dictionary &dict, std::string_view surface,
                            std::string_view surface_hint, std::string_view lemma) {
    if (!surface_hint.empty() || !dict.strict)
        return surface_hint;
    const std::string_view first = dict.senses(lemma).first;
    if (!verb_family(first) && irregular_verb_form(surface))
        return "verb";
    return first;
}

// The hint of a word kept whole: (strictly) its first sense, which the dictionary knows for this
// very word ("friendly" an adjective, "evening" a noun), else its ending's.
std::string_view whole_hint(const Dictionary &dict, std::string_view w, std::string_view first) {
    if (dict.strict && !first.empty())
        return first;
    return pos_hint_from_surface(w);
}

LemmaResult lemmatize_with(std::string_view token, const Dictionary &dict) {
    const std::string lowered = unicode::to_lower(token);
    const std::string_view w = lowered;
    const std::size_t n = w.size();
    if (n == 0)
        return {};
    if (auto lemma = irregular_lemma(w))
        return {std::string(*lemma), table_hint(dict, w, pos_hint_from_surface(w), *lemma)};
    if (const auto it = form_tables().find(w); it != form_tables().end()) {
        if (it->second.kept)
            return {lowered, dict.strict ? whole_hint(dict, w, dict.senses(w).first)
                                         : pos_hint_from_surface(w)};
        for (const auto &e : it->second.exceptions) {
            const WordSenses s = dict.senses(e.lemma);
            if (s.classes != 0 && (!dict.strict || (s.classes & class_of(e.pos))))
                return {std::string(e.lemma), e.pos};
        }
    }

    Ladder ladder{dict, std::nullopt};
    if (n >= 5 && ends_with(w, "ly")) {
        ladder.attempt(std::string(drop(w, 2)), "adverb", kAdjectiveClass);
        if (w[n - 3] == 'i')
            ladder.attempt(concat(drop(w, 3), "y"), "adverb", kAdjectiveClass);
        if (ladder.found)
            return std::move(*ladder.found);
    }

    // What the dictionary says of the word itself, asked only where a rule needs it.
    std::optional<WordSenses> itself_cache;
    auto itself = [&]() -> const WordSenses & {
        if (!itself_cache)
            itself_cache = dict.senses(w);
        return *itself_cache;
    };
    constexpr unsigned s_classes = kNounOrVerb;
    // A form cut by -s is hinted only when it is a noun of its own ("hands", "years"); else the
    // reader falls back to the stem's verb ("likes", "rains").
    auto s_hint = [&]() -> std::string_view {
        return dict.strict && (itself().classes & kNounClass) ? "noun" : "";
    };
    const bool short_word = n <= 2 || (n == 3 && !ends_with(w, "s"));
    const bool only_plural = n == 3; // a three-letter word ending in "s"
    if (!short_word && !only_plural) {
        if (ends_with(w, "ies"))
            ladder.attempt(concat(drop(w, 3), "y"), s_hint(), s_classes);
        if (!ladder.found && ends_with(w, "ied"))
            ladder.attempt(concat(drop(w, 3), "y"), "verb", kVerbClass);
        if (!ladder.found && n >= 5 && ends_with(w, "ing"))
            verb_tries(ladder, drop(w, 3));
        if (!ladder.found && ends_with(w, "ed"))
            verb_tries(ladder, drop(w, 2));
        if (!ladder.found && n >= 5 && ends_with(w, "est") && itself().classes == 0) {
            const std::string_view s = drop(w, 3);
            ladder.attempt(std::string(s), "adjective", kAdjectiveClass);
            if (ends_doubled(s))
                ladder.attempt(std::string(drop(s, 1)), "adjective", kAdjectiveClass);
            if (ends_with(s, "i"))
                ladder.attempt(concat(drop(s, 1), "y"), "adjective", kAdjectiveClass);
            ladder.attempt(concat(s, "e"), "adjective", kAdjectiveClass);
        }
        if (!ladder.found && ends_with(w, "er") && itself().classes == 0) {
            // The same tries as "-est": "nicer", "safer" and "simpler" are forms of adjectives
            // ending in "e", as "nicest" is.
            const std::string_view s = drop(w, 2);
            ladder.attempt(std::string(s), "adjective", kAdjectiveClass);
            if (ends_doubled(s))
                ladder.attempt(std::string(drop(s, 1)), "adjective", kAdjectiveClass);
            if (ends_with(s, "i"))
                ladder.attempt(concat(drop(s, 1), "y"), "adjective", kAdjectiveClass);
            ladder.attempt(concat(s, "e"), "adjective", kAdjectiveClass);
        }
        if (!ladder.found && ends_with(w, "es")) {
            ladder.attempt(std::string(drop(w, 1)), s_hint(), s_classes);
            // A noun takes "-es" only after a hissing sound ("boxes", "wishes"): "clothes" is no
            // plural of "cloth". A verb takes it after any stem ("goes").
            const std::string_view stem = drop(w, 2);
            const bool hissing = ends_with(stem, "s") || ends_with(stem, "x") ||
                                 ends_with(stem, "z") || ends_with(stem, "ch") ||
                                 ends_with(stem, "sh");
            ladder.attempt(std::string(stem), s_hint(),
                           hissing ? s_classes : s_classes & kVerbClass);
        }
    }
    if (!short_word && !ladder.found && ends_with(w, "s") && !ends_with(w, "ss") &&
        !ends_with(w, "us"))
        ladder.attempt(std::string(drop(w, 1)), s_hint(), s_classes);
    if (ladder.found)
        return std::move(*ladder.found);
    return {lowered, dict.strict ? whole_hint(dict, w, itself().first) : pos_hint_from_surface(w)};
}

Dictionary plain(const IsWord &is_word) {
    return {[&is_word](std::string_view w) {
                return is_word(w) ? WordSenses{kAnyClass, ""} : WordSenses{};
            },
            false};
}

// A capital inside a sentence marks a name: "James" is not the plural of "jam". A word of the
// irregular table is that word whatever its case.
bool reads_as_name(std::string_view token, bool starts_sentence) {
    if (starts_sentence)
        return false;
    const std::u32string cps = utf8::code_points(token);
    const bool title_case = !cps.empty() && unicode::is_upper(cps[0]) &&
                            std::any_of(cps.begin() + 1, cps.end(), unicode::is_lower);
    return title_case && !irregular_lemma(unicode::to_lower(token));
}

LemmaResult in_sentence(std::string_view token, bool starts_sentence, const Dictionary &dict) {
    if (!reads_as_name(token, starts_sentence))
        return lemmatize_with(token, dict);
    std::string lowered = unicode::to_lower(token);
    const std::string_view hint = pos_hint_from_surface(lowered);
    return {std::move(lowered), hint};
}

} // namespace

std::span<const Pair> irregular_table() { return kIrregular; }

std::optional<std::string_view> irregular_lemma(std::string_view word) {
    const auto &map = irregular_map();
    auto it = map.find(word);
    if (it == map.end())
        return std::nullopt;
    return it->second;
}

std::optional<LemmaResult> verb_reading(std::string_view token, const SensesOf &senses) {
    const std::string w = unicode::to_lower(token);
    const std::size_t n = w.size();
    if (n == 0)
        return std::nullopt;
    const Dictionary dict{senses, true};
    const auto is_verb = [&](std::string_view x) { return (senses(x).classes & kVerbClass) != 0; };
    // A form of the table is that form only: "people" is no verb, whatever "to people" is.
    if (auto lemma = irregular_lemma(w)) {
        if (irregular_verb_form(w) && is_verb(*lemma))
            return LemmaResult{std::string(*lemma), "verb"};
        return std::nullopt;
    }
    if (const auto it = form_tables().find(w); it != form_tables().end())
        for (const auto &e : it->second.exceptions)
            if (e.pos == "verb" && is_verb(e.lemma))
                return LemmaResult{std::string(e.lemma), "verb"};
    // WordNet indexes verbs by their base forms: one it lists is that verb, whatever shorter verb
    // its ending would make it a form of ("feed", "weed", "seed", "string").
    if (is_verb(w))
        return LemmaResult{w, "verb"};
    Ladder ladder{dict, std::nullopt};
    if (n >= 5 && ends_with(w, "ing"))
        verb_tries(ladder, drop(w, 3));
    if (!ladder.found && n >= 4 && ends_with(w, "ied"))
        ladder.attempt(concat(drop(w, 3), "y"), "verb", kVerbClass);
    if (!ladder.found && n >= 4 && ends_with(w, "ed"))
        verb_tries(ladder, drop(w, 2));
    if (!ladder.found && n >= 4 && ends_with(w, "ies"))
        ladder.attempt(concat(drop(w, 3), "y"), "verb", kVerbClass);
    if (!ladder.found && n >= 4 && ends_with(w, "es"))
        ladder.attempt(std::string(drop(w, 2)), "verb", kVerbClass);
    if (!ladder.found && n >= 4 && ends_with(w, "s") && !ends_with(w, "ss"))
        ladder.attempt(std::string(drop(w, 1)), "verb", kVerbClass);
    if (ladder.found)
        return std::move(*ladder.found);
    return std::nullopt;
}

namespace {

// What the word before a token is, for what it governs.
enum class Governor { None, Be, Have, BaseForm, To, Subject, ClauseSubject };

// The word in lower case, the typographic apostrophe read as the plain one: "I’m".
std::string plain_lower(std::string_view word) {
    std::string p;
    const std::string lowered = unicode::to_lower(word);
    constexpr std::string_view kTypographic = "\u2019";
    for (std::size_t i = 0; i < lowered.size();) {
        if (std::string_view(lowered).substr(i).starts_with(kTypographic)) {
            p += '\'';
            i += kTypographic.size();
        } else {
            p += lowered[i++];
        }
    }
    return p;
}

Governor governor_of(std::string_view p) {
    static const std::unordered_map<std::string_view, Governor> words = [] {
        std::unordered_map<std::string_view, Governor> m;
        for (std::string_view w :
             {"am",    "is",     "are",     "was",   "were",    "be",     "been",
              "being", "i'm",    "you're",  "we're", "they're", "he's",   "she's",
              "it's",  "that's", "there's", "isn't", "aren't",  "wasn't", "weren't"})
            m[w] = Governor::Be;
        for (std::string_view w : {"have", "has", "had", "having", "i've", "you've", "we've",
                                   "they've", "haven't", "hasn't", "hadn't"})
            m[w] = Governor::Have;
        for (std::string_view w :
             {"can",     "could", "will",   "would",    "shall",   "should",   "may",
              "might",   "must",  "do",     "does",     "did",     "don't",    "doesn't",
              "didn't",  "can't", "cannot", "couldn't", "won't",   "wouldn't", "shouldn't",
              "mustn't", "i'll",  "you'll", "we'll",    "they'll", "he'll",    "she'll",
              "it'll",   "i'd",   "you'd",  "we'd",     "they'd",  "he'd",     "she'd"})
            m[w] = Governor::BaseForm;
        m["to"] = Governor::To;
        for (std::string_view w : {"i", "we", "they", "he", "she"})
            m[w] = Governor::Subject;
        // Objects as often as subjects: "give it time", "tell you things".
        m["it"] = Governor::ClauseSubject;
        m["you"] = Governor::ClauseSubject;
        return m;
    }();
    const auto it = words.find(p);
    return it == words.end() ? Governor::None : it->second;
}

bool one_of(std::span<const std::string_view> words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

bool in_sorted(std::span<const std::string_view> words, std::string_view w) {
    return std::binary_search(words.begin(), words.end(), w);
}

// The conjunctions after which a clause begins: a pronoun there is its subject ("when it rains").
bool opens_clause(std::string_view p) {
    static constexpr std::string_view kOpeners[] = {
        "and",      "or",       "but",    "nor",     "yet",    "so",      "then",
        "when",     "whenever", "if",     "because", "while",  "whilst",  "since",
        "though",   "although", "unless", "until",   "till",   "whether", "where",
        "wherever", "that",     "once",   "as",      "before", "after",   "than"};
    return one_of(kOpeners, p);
}

// The conjunctions that join a second verb to the first of the same subject ("baked and
// preferred").
bool joins_verbs(std::string_view p) {
    static constexpr std::string_view kJoiners[] = {"and", "or", "but", "then"};
    return one_of(kJoiners, p);
}

// Whether the word at `j` is where a clause begins: a pronoun there is its subject. After an
// auxiliary it is the subject of a question ("do you need", "can it wait").
bool begins_clause(std::span<const LineWord> words, std::size_t j) {
    if (j == 0 || words[j].starts_sentence || words[j].starts_clause)
        return true;
    const std::string p = plain_lower(words[j - 1].text);
    const Governor g = governor_of(p);
    return opens_clause(p) || g == Governor::Be || g == Governor::Have || g == Governor::BaseForm;
}

// Nouns that follow "to" without an article ("go to school", "went to bed"): there "to" is the
// preposition.
bool place_after_to(std::string_view w) {
    static constexpr std::string_view kPlaces[] = {
        "bed",    "church", "class", "college", "court", "hospital", "jail",      "market",
        "prison", "school", "sea",   "town",    "lunch", "dinner",   "breakfast", "camp"};
    return one_of(kPlaces, w);
}

// Whether "to" after this word marks an infinitive: a verb of WordNet's frame, and the words that
// take one that its frames do not give ("have to", "ought to", "going to", "able to", "how to").
bool takes_infinitive(std::string_view surface, std::string_view lemma) {
    static constexpr std::string_view kAlso[] = {
        "have",   "need",  "ought",   "going",  "able",    "unable", "about",  "supposed",
        "likely", "ready", "willing", "decide", "hope",    "hate",   "prefer", "remember",
        "how",    "what",  "where",   "when",   "whether", "which",  "who",    "order"};
    return in_sorted(infinitive_verbs(), lemma) || one_of(kAlso, surface) || one_of(kAlso, lemma);
}

bool ends_ed(std::string_view w) { return w.size() >= 4 && ends_with(w, "ed"); }
bool ends_ing(std::string_view w) { return w.size() >= 5 && ends_with(w, "ing"); }

// Whether WordNet lists the form as an irregular form of a verb ("began"; not "wives").
bool has_verb_exceptions(std::string_view w) {
    const auto it = form_tables().find(w);
    if (it == form_tables().end())
        return false;
    const auto &forms = it->second.exceptions;
    return std::any_of(forms.begin(), forms.end(), [](const auto &e) { return e.pos == "verb"; });
}

// Whether a reading is a full verb in a past form ("travelled", "drove"), which a later verb of
// the same subject may be joined to. "Be", "have" and "do" are auxiliaries as often.
bool past_of_full_verb(std::string_view token, const LemmaResult &reading) {
    if (!verb_family(reading.pos) || reading.lemma == "be" || reading.lemma == "have" ||
        reading.lemma == "do")
        return false;
    const std::string w = unicode::to_lower(token);
    if (ends_ing(w))
        return false;
    return (ends_ed(w) && reading.lemma != w) || irregular_verb_form(w) || has_verb_exceptions(w);
}

// Whether a reading is a noun that can be the subject of the verb after it: a noun, a plural
// whose singular is first a noun ("kids"), or a name ("John").
bool reads_as_noun(std::string_view token, bool starts_sentence, const LemmaResult &reading,
                   const SensesOf &senses) {
    if (reading.pos == "noun")
        return true;
    if (!reading.pos.empty())
        return false;
    return senses(reading.lemma).first == "noun" || reads_as_name(token, starts_sentence);
}

// The reading of word i as the words before it govern it, given its own reading, the readings
// before it, and whether its sentence has had a full verb in a past form.
LemmaResult governed(std::span<const LineWord> words, std::span<const LemmaResult> before,
                     std::size_t i, LemmaResult reading, bool past_verb_before,
                     const SensesOf &senses) {
    if (reading.pos != "noun" && reading.pos != "adjective" && !reading.pos.empty())
        return reading;
    const std::string p = plain_lower(words[i - 1].text);
    const std::string w = unicode::to_lower(words[i].text);
    const bool whole = reading.lemma == w;
    const bool base = whole && (senses(w).classes & kVerbClass) != 0 && !irregular_lemma(w);
    bool verb = false;
    // Whether only a form of another verb gives way: a participle or a past, not a base form
    // that ends so ("they have seed").
    bool other_verb = false;
    switch (governor_of(p)) {
    case Governor::Be:
        // An adjective kept whole stays one ("was tired", "is interesting"), and so does a noun
        // the corpus reads more often than the verb ("it was evening").
        // Only a form of another verb: "it was spring" stays the noun.
        verb = ends_ing(w) && !(whole && (reading.pos == "adjective" || in_sorted(ing_nouns(), w)));
        other_verb = true;
        break;
    case Governor::Have:
        verb = ends_ed(w) || irregular_verb_form(w) || has_verb_exceptions(w);
        other_verb = true;
        break;
    case Governor::BaseForm:
        verb = base;
        break;
    case Governor::To: {
        const bool infinitive =
            i >= 2 && !words[i - 1].starts_sentence &&
            takes_infinitive(plain_lower(words[i - 2].text), before[i - 2].lemma);
        verb = base && !place_after_to(w) && (infinitive || (senses(w).classes & kNounClass) == 0);
        break;
    }
    case Governor::ClauseSubject:
        verb = begins_clause(words, i - 1) && (base || ends_ed(w));
        break;
    case Governor::Subject:
        verb = base || ends_ed(w);
        break;
    case Governor::None:
        // A past after its noun subject ("My mother baked"), or joined to an earlier past of the
        // same subject ("... far, baked bread and preferred tea"), unless the corpus reads the
        // form as an adjective more often ("tired").
        if (ends_ed(w) && !in_sorted(participle_adjectives(), w)) {
            const bool noun_subject = reads_as_noun(words[i - 1].text, words[i - 1].starts_sentence,
                                                    before[i - 1], senses);
            const bool joined = past_verb_before && (words[i].starts_clause || joins_verbs(p));
            verb = noun_subject || joined;
            other_verb = true;
        }
        break;
    }
    if (!verb)
        return reading;
    auto v = verb_reading(w, senses);
    if (!v || (other_verb && v->lemma == w))
        return reading;
    return std::move(*v);
}

} // namespace

std::vector<LemmaResult> read_line(std::span<const LineWord> words, const SensesOf &senses) {
    std::vector<LemmaResult> out;
    out.reserve(words.size());
    bool past_verb = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const LineWord &word = words[i];
        past_verb = past_verb && !word.starts_sentence;
        auto reading = lemmatize_in_sentence(word.text, word.starts_sentence, senses);
        if (i > 0 && !word.starts_sentence)
            reading = governed(words, out, i, std::move(reading), past_verb, senses);
        past_verb = past_verb || past_of_full_verb(word.text, reading);
        out.push_back(std::move(reading));
    }
    return out;
}

std::string_view pos_hint_from_surface(std::string_view w) {
    const std::size_t n = w.size();
    if (n < 2)
        return "";
    if (n >= 5 && ends_with(w, "ly"))
        return "adverb";
    if (n >= 5 && ends_with(w, "ing"))
        return "verb";
    if (n >= 4 && ends_with(w, "ed"))
        return "verb";
    if (n == 2)
        return "";
    if (n >= 4) {
        for (std::string_view suffix : {"tion", "sion", "ness", "ity", "ment", "ship"})
            if (ends_with(w, suffix))
                return "noun";
        for (std::string_view suffix : {"able", "ible", "ful", "less"})
            if (ends_with(w, suffix))
                return "adjective";
    } else if (w == "ity") {
        return "noun";
    } else if (w == "ful") {
        return "adjective";
    }
    if (ends_with(w, "ous") || ends_with(w, "ive"))
        return "adjective";
    return "";
}

bool is_kept_form(std::string_view word) {
    const auto it = form_tables().find(word);
    return it != form_tables().end() && it->second.kept;
}

LemmaResult lemmatize(std::string_view token, const IsWord &is_word) {
    return lemmatize_with(token, plain(is_word));
}

LemmaResult lemmatize(std::string_view token, const SensesOf &senses) {
    return lemmatize_with(token, {senses, true});
}

LemmaResult lemmatize_in_sentence(std::string_view token, bool starts_sentence,
                                  const IsWord &is_word) {
    return in_sentence(token, starts_sentence, plain(is_word));
}

LemmaResult lemmatize_in_sentence(std::string_view token, bool starts_sentence,
                                  const SensesOf &senses) {
    return in_sentence(token, starts_sentence, {senses, true});
}

std::optional<std::string> undo_unchecked_silent_e(std::string_view lemma, std::string_view surface,
                                                   const IsWord &is_word) {
    const std::string l = trimmed_lower(lemma);
    const std::string s = trimmed_lower(surface);
    if (l.empty() || !ends_with(l, "e") || l == "e" || l.find(' ') != std::string::npos)
        return std::nullopt;
    const std::string_view t = drop(l, 1);
    if (s != concat(t, "ing") && s != concat(t, "ed"))
        return std::nullopt;
    if (is_word(t) && !is_word(l))
        return std::string(t);
    return std::nullopt;
}

std::string correct_over_lemmatization(std::string_view lemma, std::string_view surface,
                                       const IsWord &is_word) {
    const std::string_view surface_trimmed = utf8::trim(surface);
    for (const auto &row : kLatinPlurals)
        if (equal_ascii_ci(lemma, row.lemma) && equal_ascii_ci(surface_trimmed, row.surface))
            return std::string(row.result);
    const std::string l = trimmed_lower(lemma);
    const std::string s = trimmed_lower(surface);
    if (l.empty() || l.find(' ') != std::string::npos || s.find(' ') != std::string::npos)
        return std::string(lemma);
    if ((s == concat(l, "ing") || s == concat(l, "ed")) && ends_cvc(l) && is_word(concat(l, "e")))
        return concat(l, "e");
    return std::string(lemma);
}

} // namespace lumora::vocabulary::lemmatizer
