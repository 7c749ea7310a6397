#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "words/lemmatizer.hpp"

namespace lumora::vocabulary::lemmatizer {
namespace {

const std::unordered_set<std::string> kWords{
    "run",   "go",    "child", "hope",  "hop",   "visit",    "use",   "stop",   "want",    "study",
    "quick", "happy", "ear",   "big",   "large", "interest", "small", "water",  "horse",   "box",
    "cat",   "glass", "bus",   "point", "sing",  "singe",    "ñ",     "nation", "careful", "famous",
};

// The membership test, checking that it is only ever asked lower-case, well-formed text.
IsWord dictionary() {
    return [](std::string_view w) {
        EXPECT_TRUE(utf8::is_valid(w)) << "asked about ill-formed text";
        for (char c : w)
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << w;
        return kWords.contains(std::string(w));
    };
}

TEST(Lemmatizer, SurfaceWordsToLemmas) {
    struct Case {
        const char *token;
        const char *lemma;
        std::string_view pos;
    };
    const Case cases[] = {
        {"Running", "run", "verb"},
        {"went", "go", ""},
        {"children", "child", ""},
        {"MICE", "mouse", ""},
        {"us", "we", ""},
        {"hoping", "hope", "verb"},
        {"hopping", "hop", "verb"},
        {"visiting", "visit", "verb"},
        {"bring", "bring", "verb"},
        {"used", "use", "verb"},
        {"stopped", "stop", "verb"},
        {"wanted", "want", "verb"},
        {"studied", "study", "verb"},
        {"studies", "study", ""},
        {"quickly", "quick", "adverb"},
        {"happily", "happy", "adverb"},
        {"early", "early", "adverb"}, // a word of its own, kept whole whatever "ear" is
        {"only", "only", ""},
        {"biggest", "big", "adjective"},
        {"happiest", "happy", "adjective"},
        {"largest", "large", "adjective"},
        {"interest", "interest", ""},
        {"bigger", "big", "adjective"},
        {"happier", "happy", "adjective"},
        {"smaller", "small", "adjective"},
        {"larger", "large", "adjective"}, // -er tries the "e" form, as -est does
        {"water", "water", ""},
        {"horses", "horse", ""},
        {"boxes", "box", ""},
        {"cats", "cat", ""},
        {"glass", "glass", ""},
        {"bus", "bus", ""},
        {"Ox", "ox", ""},
        {"", "", ""},
        // A doubled letter outside ASCII is no doubled consonant, and no stem is cut inside a
        // character ("も" ends in two equal bytes).
        {"ññing", "ññing", "verb"},
        {"ももed", "ももed", "verb"},
    };
    const auto is_word = dictionary();
    for (const auto &c : cases) {
        const auto got = lemmatize(c.token, is_word);
        EXPECT_EQ(got.lemma, c.lemma) << c.token;
        EXPECT_EQ(got.pos, c.pos) << c.token;
    }
}

TEST(Lemmatizer, IrregularTable) {
    const auto table = irregular_table();
    EXPECT_EQ(table.size(), 195u);
    std::set<std::string_view> keys, lemmas;
    for (const auto &[surface, lemma] : table) {
        keys.insert(surface);
        lemmas.insert(lemma);
    }
    EXPECT_EQ(keys.size(), 195u);
    EXPECT_EQ(lemmas.size(), 92u);
    EXPECT_EQ(irregular_lemma("went"), "go");
    EXPECT_EQ(irregular_lemma("laid"), "lay");
    EXPECT_EQ(irregular_lemma("lay"), "lie");
    EXPECT_EQ(irregular_lemma("Went"), std::nullopt);
    EXPECT_EQ(irregular_lemma(" went"), std::nullopt);

    // First use from several threads at once.
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = std::string(irregular_lemma("farthest").value()); });
    for (auto &t : threads)
        t.join();
    for (const auto &g : got)
        EXPECT_EQ(g, "far");
}

TEST(Lemmatizer, HintsAndRepairs) {
    struct Hint {
        const char *word;
        std::string_view pos;
    };
    for (const auto &h : std::initializer_list<Hint>{{"nation", "noun"},
                                                     {"careful", "adjective"},
                                                     {"ful", "adjective"},
                                                     {"ity", "noun"},
                                                     {"famous", "adjective"},
                                                     {"active", "adjective"},
                                                     {"fly", ""},
                                                     {"reading", "verb"},
                                                     {"ed", ""},
                                                     {"a", ""}})
        EXPECT_EQ(pos_hint_from_surface(h.word), h.pos) << h.word;

    const auto is_word = dictionary();
    struct Repair {
        const char *lemma, *surface;
        std::optional<std::string> silent_e; // undo_unchecked_silent_e
        std::string corrected;               // correct_over_lemmatization
    };
    const Repair repairs[] = {
        {"pointe", "pointing", "point", "pointe"},
        {" Pointe ", "POINTED", "point", " Pointe "},
        {"singe", "singing", std::nullopt, "singe"},
        {"e", "ing", std::nullopt, "e"},
        {"hope", "hoped", std::nullopt, "hope"}, // "hope" is a word itself
        {"hop", "hoping", std::nullopt, "hope"},
        {"Hop", "HOPING", std::nullopt, "hope"},
        {"hop", "hopping", std::nullopt, "hop"},
        {"datum", "Data", std::nullopt, "data"},
        {"MEDIUM", " media ", std::nullopt, "media"},
        {" Hop ", "Hop", std::nullopt, " Hop "},
        {"look up", "looking up", std::nullopt, "look up"},
    };
    for (const auto &r : repairs) {
        EXPECT_EQ(undo_unchecked_silent_e(r.lemma, r.surface, is_word), r.silent_e) << r.lemma;
        EXPECT_EQ(correct_over_lemmatization(r.lemma, r.surface, is_word), r.corrected) << r.lemma;
    }
}

} // namespace
} // namespace lumora::vocabulary::lemmatizer

namespace lumora::vocabulary::lemmatizer {
namespace {

// WordNet holds the look-alike stems ("hi", "new", "specie", "physic", "ga", "jam"), so only the
// kept table stands between these forms and a wrong lemma.
TEST(Lemmatizer, KeptFormsAndNames) {
    const std::unordered_set<std::string> words{"hi",  "new", "specie", "physic", "ga",   "jam",
                                                "len", "thi", "your",   "series", "seri", "cat"};
    const IsWord is_word = [&](std::string_view w) { return words.contains(std::string(w)); };
    for (const char *w : {"his", "news", "species", "series", "physics", "politics", "lens", "gas",
                          "this", "yours"}) {
        EXPECT_TRUE(is_kept_form(w)) << w;
        EXPECT_EQ(lemmatize(w, is_word).lemma, w);
        EXPECT_EQ(
            lemmatize(std::string(1, static_cast<char>(w[0] - 'a' + 'A')) + (w + 1), is_word).lemma,
            w);
    }
    EXPECT_EQ(lemmatize("cats", is_word).lemma, "cat"); // plurals still lose their "s"
    EXPECT_EQ(lemmatize("its", is_word).lemma, "it");   // the irregular table comes first
    const auto kept = kept_forms();
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));

    struct Case {
        const char *token;
        bool starts_sentence;
        const char *lemma;
    };
    const Case cases[] = {
        {"James", false, "james"}, // a name inside a sentence
        {"James", true, "jam"},    // the first word is capitalised anyway: a word as any other
        {"jams", false, "jam"},    //
        {"JAMS", false, "jam"},    // shouted, not a name
        {"Went", false, "go"},     // the irregular table still holds
        {"Cats", false, "cats"},   // title case mid-sentence reads as a name
    };
    for (const auto &c : cases)
        EXPECT_EQ(lemmatize_in_sentence(c.token, c.starts_sentence, is_word).lemma, c.lemma)
            << c.token << " " << c.starts_sentence;
}

} // namespace
} // namespace lumora::vocabulary::lemmatizer

namespace lumora::vocabulary::lemmatizer {
namespace {

// Against what a dictionary knows of each word, a suffix yields only a word of a part of speech it
// inflects, never a short entry the lexicon does not list; the tables come first.
TEST(Lemmatizer, SuffixesYieldOnlyWordsTheyInflect) {
    struct Entry {
        unsigned classes;
        std::string_view first;
    };
    const std::unordered_map<std::string, Entry> words{
        {"he", {kOtherClass, "pronoun"}},
        {"die", {kVerbClass | kNounClass, "verb"}},
        {"dy", {kNounClass, "noun"}}, // a chemical symbol
        {"kidd", {kNounClass, "noun"}},
        {"kid", {kNounClass | kVerbClass, "noun"}},
        {"clothe", {kVerbClass, "verb"}},
        {"clothes", {kNounClass, "noun"}},
        {"chang", {kNounClass, "noun"}},
        {"change", {kNounClass | kVerbClass, "noun"}},
        {"ful", {kNounClass, "noun"}},
        {"fully", {kAdverbClass, "adverb"}},
        {"real", {kAdjectiveClass, "adjective"}},
        {"friend", {kNounClass, "noun"}},
        {"friendly", {kAdjectiveClass | kNounClass, "adjective"}},
        {"like", {kOtherClass | kVerbClass | kNounClass, "preposition"}},
        {"laugh", {kNounClass | kVerbClass, "noun"}},
        {"line", {kNounClass | kVerbClass, "noun"}},
        {"begin", {kVerbClass, "verb"}},
        {"go", {kVerbClass, "verb"}},
        {"tire", {kNounClass | kVerbClass, "noun"}},
        {"tired", {kAdjectiveClass, "adjective"}},
        {"big", {kAdjectiveClass, "adjective"}},
        {"bigg", {kNounClass, "noun"}},
    };
    const SensesOf senses = [&](std::string_view w) {
        const auto it = words.find(std::string(w));
        return it == words.end() ? WordSenses{} : WordSenses{it->second.classes, it->second.first};
    };
    struct Case {
        const char *token, *lemma;
        std::string_view pos;
    };
    const Case cases[] = {
        {"heed", "heed", "verb"},       // "he" is no verb
        {"died", "die", "verb"},        // "dy" is no verb, and too short
        {"dies", "die", ""},            // "dy" is a noun, but a two-letter word the lexicon lacks
        {"kidding", "kid", "verb"},     // "kidd" is no verb
        {"clothes", "clothes", "noun"}, // a noun of its own: not "clothe", a verb
        {"changed", "change", "verb"},  //
        {"fully", "fully", "adverb"},   // "ful" is no adjective
        {"really", "real", "adverb"},   //
        {"friendly", "friendly", "adjective"}, // kept whole, hinted by its first sense
        {"likes", "like", ""},                 // no hint: the reader falls back to the verb
        {"laughed", "laugh", "verb"},          //
        {"line", "line", "noun"},              // its first sense
        {"began", "begin", "verb"},            // the exception lists
        {"goes", "go", ""},                    // a short word of the lexicon
        {"tired", "tired", "adjective"},       // read as an adjective more than as "tire"
        {"bigger", "big", "adjective"},        // "bigg" is no adjective
        {"went", "go", "verb"},                // the irregular table, hinted by the first sense
    };
    for (const auto &c : cases) {
        const auto got = lemmatize(c.token, senses);
        EXPECT_EQ(got.lemma, c.lemma) << c.token;
        EXPECT_EQ(got.pos, c.pos) << c.token;
    }
    // The same forms against a bare membership test keep the looser ladder.
    const IsWord is_word = [&](std::string_view w) { return words.contains(std::string(w)); };
    EXPECT_EQ(lemmatize("heed", is_word).lemma, "he");
    EXPECT_EQ(lemmatize("died", is_word).lemma, "dy");
}

} // namespace
} // namespace lumora::vocabulary::lemmatizer

namespace lumora::vocabulary::lemmatizer {
namespace {

// A verb's reading follows spelling: a base form of its own is itself, a doubled letter belongs to
// a stem that doubles, and a one-syllable stem that doubles has no undoubled form.
TEST(Lemmatizer, VerbReadingsFollowSpelling) {
    const std::unordered_set<std::string> verbs{"hop",   "up",     "fee",  "feed", "stop",
                                                "visit", "travel", "show", "fix"};
    const SensesOf senses = [&](std::string_view w) {
        return verbs.contains(std::string(w)) ? WordSenses{kVerbClass | kNounClass, "noun"}
                                              : WordSenses{};
    };
    const std::pair<const char *, const char *> cases[] = {
        {"feed", "feed"},      {"feeding", "feed"},     {"hopped", "hop"},   {"hoped", nullptr},
        {"hoping", nullptr},   {"upped", "up"},         {"stopped", "stop"}, {"visited", "visit"},
        {"visiting", "visit"}, {"travelled", "travel"}, {"showed", "show"},  {"fixed", "fix"},
    };
    for (const auto &[token, lemma] : cases) {
        const auto got = verb_reading(token, senses);
        if (!lemma) {
            EXPECT_FALSE(got) << token << " -> " << got->lemma;
            continue;
        }
        ASSERT_TRUE(got) << token;
        EXPECT_EQ(got->lemma, lemma) << token;
        EXPECT_EQ(got->pos, "verb") << token;
    }
}

} // namespace
} // namespace lumora::vocabulary::lemmatizer
