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
        {"early", "ear", "adverb"},
        {"only", "only", ""},
        {"biggest", "big", "adjective"},
        {"happiest", "happy", "adjective"},
        {"largest", "large", "adjective"},
        {"interest", "interest", ""},
        {"bigger", "big", "adjective"},
        {"happier", "happy", "adjective"},
        {"smaller", "small", "adjective"},
        {"larger", "larger", ""},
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
