// The shipped word data as a learner meets it: levels of everyday and rare words, coverage of an
// everyday text, parts of speech and lemmas in running text, and cues with styling tags.
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "cards/sentence_srs/build.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/dictionary_fixture.hpp"
#include "words/academic.hpp"
#include "words/dict_setup.hpp"
#include "words/lemmatizer.hpp"
#include "words/nlp.hpp"

namespace lumora::commands {
namespace {

using json = nlohmann::json;

// Ten everyday lines and one rare word.
const char *const kEverydayText[] = {
    "Where are you going? I have to come home now.",
    "Yes, we can listen to the music together tonight.",
    "My uncle is the president of a small company.",
    "Perhaps they will call us when the train arrives.",
    "Nobody knows what happened to the old dog.",
    "She said that her mother was very tired after work.",
    "Do you want some coffee or a glass of water?",
    "We should leave early because the weather is bad.",
    "He told me his brother lives near the school and the sarcophagus.",
    "Thank you for your help, I really appreciate it.",
};

// Ten other everyday lines, full of the forms the suffix rules used to cut wrong.
const char *const kOtherEverydayText[] = {
    "Something is wrong with my car, so I took the bus this morning.",
    "Everyone laughed when the dog barked at the window.",
    "She likes to read books in the evening before bed.",
    "When it rains, we stay inside and watch movies.",
    "I forgot my keys, but anybody could open the door.",
    "They met at their wedding last summer.",
    "He woke up early, wore his new clothes and hung his coat upstairs.",
    "Are you kidding? Is there anything else you need from the store?",
    "The children began to sing, and everybody was willing to dance.",
    "My bike was stolen, so I feel tired and lonely tonight.",
};

// The first `n` words of the shipped frequency list, commonest first.
std::vector<std::string> commonest_words(std::size_t n) {
    std::vector<std::string> out;
    bool header = true;
    for (auto line : utf8::lines(vocabulary::dict_setup::embedded_zipf_list())) {
        if (std::exchange(header, false))
            continue;
        if (out.size() == n)
            break;
        out.emplace_back(line.substr(0, line.find('\t')));
    }
    return out;
}

class WordData : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The dictionary the build made, placed and migrated as the first start does it.
        namespace ds = vocabulary::dict_setup;
        ASSERT_TRUE(ds::place_shipped_dictionary(paths::app_data_dir(), ds::shipped_dictionary()));
        ds::migrate_dictionary(test::app_dictionary(), ds::embedded_lists());
        vocabulary::nlp::testing::reset_cache();
        video_ = test::add_video(db(), "/media/a.mp4", "a");
    }
    void TearDown() override {
        vocabulary::nlp::testing::reset_cache();
        CommandTest::TearDown();
    }
    std::int64_t cue(double start, const std::string &text) {
        auto c = db().locked_conn();
        c->execute("INSERT INTO subtitles (video_id, start_time, end_time, text) VALUES (?1, ?2, "
                   "?3, ?4)",
                   video_, start, start + 1, text);
        return c->last_insert_rowid();
    }
    // surface -> (lemma, part of speech) of the video's word rows.
    std::map<std::string, std::pair<std::string, std::string>> word_rows() {
        auto c = db().locked_conn();
        auto st = c->prepare("SELECT surface, lemma, COALESCE(pos, '') FROM lemma_tokens "
                             "WHERE video_id = ?1 AND is_phrase = 0");
        st.bind_all(video_);
        std::map<std::string, std::pair<std::string, std::string>> out;
        while (st.step())
            out[st.get_text(0)] = {st.get_text(1), st.get_text(2)};
        return out;
    }
    std::optional<std::string> level_of(const std::string &word) {
        const auto r = ok("lookup_cefr_with_pos", {{"pairs", json::array({{word, nullptr}})}});
        if (!r.contains(word))
            return std::nullopt;
        return r[word]["cefr"].get<std::string>();
    }
    std::vector<std::string> lemmas_of(const json &words) {
        std::vector<std::string> out;
        for (const auto &w : words)
            out.push_back(w["lemma"]);
        return out;
    }
    std::int64_t video_ = 0;
};

TEST_F(WordData, EverydayWordsAreEasyAndRareWordsAreNot) {
    for (const char *w : {"the", "to", "and", "you", "come", "where", "yes", "perhaps", "uncle",
                          "president", "listen", "it", "of", "for", "they", "we", "nobody"}) {
        const auto level = level_of(w);
        ASSERT_TRUE(level) << w << " has no level";
        const auto rank = vocabulary::academic::cefr_rank(*level);
        EXPECT_GE(rank, 1) << w;
        EXPECT_LE(rank, 3) << w << " is " << *level;
    }
    for (const char *w : {"the", "and", "you", "to"})
        EXPECT_EQ(level_of(w), "a1") << w;
    for (const char *w : {"sarcophagus", "photosynthesis", "ubiquitous", "archipelago", "quark",
                          "lugubrious", "espionage"}) {
        const auto level = level_of(w);
        EXPECT_NE(level, "a1") << w;
        EXPECT_NE(level, "a2") << w;
    }
}

TEST_F(WordData, EverydayTextIsCoveredAtC2AndItsRareWordsShowAtA1) {
    double start = 0;
    for (const char *line : kEverydayText)
        cue(start += 2, line);

    ok("vocab_set_level", {{"level", "c2"}});
    const auto c2 = ok("vocab_coverage", {{"videoId", video_}});
    std::vector<std::string> unknown_c2;
    for (const auto &w : c2["unknown"])
        unknown_c2.push_back(w["lemma"]);
    EXPECT_GE(c2["token_pct"].get<double>(), 97.0) << json(unknown_c2).dump();

    ok("vocab_set_level", {{"level", "a1"}});
    const auto a1 = ok("vocab_coverage", {{"videoId", video_}});
    std::set<std::string> unknown;
    for (const auto &w : a1["unknown"])
        unknown.insert(w["lemma"]);
    EXPECT_TRUE(unknown.contains("sarcophagus")) << json(unknown).dump();
    for (const char *w :
         {"the",  "to",   "and",   "you", "for",  "they", "we", "come", "nobody", "of",
          "that", "when", "where", "be",  "have", "i",    "a",  "it",   "is",     "my"})
        EXPECT_FALSE(unknown.contains(w)) << w << " is unknown at a1";
}

TEST_F(WordData, PartsOfSpeechAndLemmasInRunningText) {
    cue(1, "It is part of the line to Boston, and his news came from James.");
    cue(3, "The species and the physics of gas are known.");
    ok("vocab_coverage", {{"videoId", video_}});
    const auto rows = word_rows();
    const std::map<std::string, std::pair<std::string, std::string>> expected{
        {"It", {"it", "pronoun"}},        {"part", {"part", "noun"}},
        {"line", {"line", "noun"}},       {"to", {"to", "infinitive marker"}},
        {"and", {"and", "conjunction"}},  {"his", {"his", "determiner"}},
        {"news", {"news", "noun"}},       {"species", {"species", "noun"}},
        {"physics", {"physics", "noun"}}, {"gas", {"gas", "noun"}},
        {"the", {"the", "determiner"}},   {"came", {"come", "verb"}},
        {"James", {"james", ""}},         {"of", {"of", "preposition"}},
    };
    for (const auto &[surface, want] : expected) {
        ASSERT_TRUE(rows.contains(surface)) << surface;
        EXPECT_EQ(rows.at(surface), want) << surface;
    }
}

TEST_F(WordData, CommonestWordsKeepTheirOwnLemma) {
    const auto snap = vocabulary::nlp::cached_dict_snapshot();
    const vocabulary::lemmatizer::SensesOf senses = [&](std::string_view w) {
        return snap->senses_of(w);
    };
    // The commonest words of the shipped frequency list: a form cut by a rule gives a dictionary
    // word, and never one shorter than three letters.
    std::vector<std::string> wrong;
    const auto commonest = commonest_words(3000);
    for (const auto &word : commonest) {
        const std::string lemma = vocabulary::lemmatizer::lemmatize(word, senses).lemma;
        // The irregular table's lemmas are its own ("ours" -> "we").
        if (lemma != word && !vocabulary::lemmatizer::irregular_lemma(word) &&
            (!snap->dict_has(lemma) || (lemma.size() < 3 && word.size() >= 3)))
            wrong.push_back(word + " -> " + lemma);
    }
    EXPECT_EQ(commonest.size(), 3000u);
    EXPECT_TRUE(wrong.empty()) << json(wrong).dump();

    const std::pair<const char *, const char *> examples[] = {
        {"need", "need"},         {"thing", "thing"},
        {"bring", "bring"},       {"died", "die"},
        {"changed", "change"},    {"feed", "feed"},
        {"morning", "morning"},   {"kidding", "kid"},
        {"fully", "fully"},       {"early", "early"},
        {"evening", "evening"},   {"wedding", "wedding"},
        {"tired", "tired"},       {"lonely", "lonely"},
        {"friendly", "friendly"}, {"clothes", "clothes"},
        {"willing", "willing"},   {"upstairs", "upstairs"},
        {"weed", "weed"},         {"heed", "heed"},
        {"began", "begin"},       {"forgot", "forget"},
        {"met", "meet"},          {"woke", "wake"},
        {"wore", "wear"},         {"hung", "hang"},
        {"stolen", "steal"},      {"laughed", "laugh"},
        {"barked", "bark"},       {"likes", "like"},
        {"rains", "rain"},        {"quickly", "quick"},
        {"stopped", "stop"},      {"studies", "study"},
        {"happiest", "happy"},    {"boxes", "box"},
        {"goes", "go"},           {"interested", "interested"},
    };
    for (const auto &[word, lemma] : examples)
        EXPECT_EQ(vocabulary::lemmatizer::lemmatize(word, senses).lemma, lemma) << word;
}

TEST_F(WordData, OtherEverydayTextIsCoveredAndShowsOnlyContentWordsAtA1) {
    double start = 0;
    for (const char *line : kOtherEverydayText)
        cue(start += 2, line);
    ok("vocab_set_level", {{"level", "c2"}});
    const auto c2 = ok("vocab_coverage", {{"videoId", video_}});
    EXPECT_GE(c2["token_pct"].get<double>(), 97.0) << json(lemmas_of(c2["unknown"])).dump();

    ok("vocab_set_level", {{"level", "a1"}});
    const auto a1 = ok("vocab_coverage", {{"videoId", video_}});
    const auto snap = vocabulary::nlp::cached_dict_snapshot();
    const std::set<std::string> content{"noun", "verb", "adjective", "adverb"};
    for (const auto &w : a1["unknown"]) {
        const std::string lemma = w["lemma"];
        const bool phrase = lemma.find(' ') != std::string::npos; // "wake up"
        EXPECT_TRUE(phrase || snap->dict_has(lemma)) << lemma << " is no word";
        EXPECT_TRUE(w["pos"].is_string() && content.contains(w["pos"].get<std::string>()))
            << lemma << " " << w["pos"].dump();
    }
}

TEST_F(WordData, PartsOfSpeechFollowTheFormAndEachWordHasOneLevel) {
    cue(1, "Everyone laughed when the dog barked, and she likes it when it rains.");
    cue(3, "The line began at the amiable work of something else, in her hands.");
    ok("vocab_coverage", {{"videoId", video_}});
    const auto rows = word_rows();
    const std::map<std::string, std::pair<std::string, std::string>> expected{
        {"laughed", {"laugh", "verb"}}, {"barked", {"bark", "verb"}},
        {"likes", {"like", "verb"}},    {"rains", {"rain", "verb"}},
        {"began", {"begin", "verb"}},   {"line", {"line", "noun"}},
        {"it", {"it", "pronoun"}},      {"amiable", {"amiable", "adjective"}},
        {"hands", {"hand", "noun"}}, // a noun of its own, whatever the verb "hand"
    };
    for (const auto &[surface, want] : expected) {
        ASSERT_TRUE(rows.contains(surface)) << surface;
        EXPECT_EQ(rows.at(surface), want) << surface;
    }
    for (const char *w : {"something", "anything", "everything", "everyone", "anyone", "anybody",
                          "everybody", "else"})
        EXPECT_TRUE(level_of(w)) << w << " has no level";

    // With no learner level every levelled word is unknown, with the level coverage gives it: the
    // same as the lookup's, with or without a part of speech.
    const auto report = ok("vocab_coverage", {{"videoId", video_}});
    std::map<std::string, std::string> coverage;
    for (const auto &w : report["unknown"])
        if (w["cefr"].is_string())
            coverage[w["lemma"]] = w["cefr"];
    EXPECT_EQ(coverage["amiable"], "c2");
    for (const char *w : {"amiable", "laugh", "bark", "like", "rain", "begin", "line", "work",
                          "everyone", "else", "something"}) {
        ASSERT_TRUE(coverage.contains(w)) << w << " unlevelled in the coverage";
        EXPECT_EQ(level_of(w), coverage[w]) << w;
        for (const char *pos : {"noun", "verb", "adjective", "adverb"}) {
            const auto r = ok("lookup_cefr_with_pos", {{"pairs", json::array({{w, pos}})}});
            ASSERT_TRUE(r.contains(w)) << w << " " << pos;
            EXPECT_EQ(r[w]["cefr"], coverage[w]) << w << " " << pos;
        }
    }
}

// The forms a lemma takes by the spelling rules of English inflection: -s, -es, -ed, -ing, -er,
// -est and -ly, with a final "y" turned "i", a silent "e" dropped, a last consonant doubled.
std::set<std::string> regular_forms(const std::string &l) {
    std::set<std::string> out;
    const std::string endings[] = {"s", "es", "d", "ed", "ing", "r", "er", "st", "est", "ly"};
    for (const auto &e : endings) {
        out.insert(l + e);
        out.insert(l + l.back() + e); // "stopped", "bigger"
    }
    const std::string stem = l.substr(0, l.size() - 1);
    if (l.ends_with('y'))
        for (const char *e : {"ies", "ied", "ier", "iest", "ily"})
            out.insert(stem + e);
    if (l.ends_with('e'))
        out.insert(stem + "ing");
    if (l.ends_with("le"))
        out.insert(stem + "y"); // "simply"
    return out;
}

// Each line's word row for one surface form: the words before govern the form they govern and no
// more, an irregular past reads as its verb, a comparative as its adjective. Then the same rule
// over the commonest words of the shipped frequency table, in frames that govern and frames that
// do not: each frame changes only the readings it may change against the frame "and W", and no
// lemma is a word its surface is not a form of.
TEST_F(WordData, TheWordBeforeGovernsTheFormItGoverns) {
    struct Row {
        const char *line, *surface, *lemma, *pos;
    };
    const Row rows[] = {
        {"She was cooking dinner.", "cooking", "cook", "verb"},
        {"He is dancing now.", "dancing", "dance", "verb"},
        {"They are shopping today.", "shopping", "shop", "verb"},
        {"We have travelled a lot.", "travelled", "travel", "verb"},
        {"We travelled far.", "travelled", "travel", "verb"},
        {"She baked a cake.", "baked", "bake", "verb"},
        {"I preferred the tea.", "preferred", "prefer", "verb"},
        {"He drove the car.", "drove", "drive", "verb"},
        {"The old glass fell.", "fell", "fall", "verb"},
        {"She drank some water.", "drank", "drink", "verb"},
        {"They fought hard.", "fought", "fight", "verb"},
        {"We can swim.", "swim", "swim", "verb"},
        {"I want to travel.", "travel", "travel", "verb"},
        // A base form of its own is that verb, not a shorter one's form.
        {"I feed the dog.", "feed", "feed", "verb"},
        {"I want to weed the garden.", "weed", "weed", "verb"},
        {"Do you need help?", "need", "need", "verb"}, // "you" after an auxiliary: its subject
        // A noun subject, and verbs joined to the first of the same subject.
        {"My mother baked a cake.", "baked", "bake", "verb"},
        {"John travelled far.", "travelled", "travel", "verb"},
        {"We travelled far, baked bread and preferred tea.", "baked", "bake", "verb"},
        {"We travelled far, baked bread and preferred tea.", "preferred", "prefer", "verb"},
        // What governs nothing, or is kept whole, stays.
        {"He was tired.", "tired", "tired", "adjective"},
        {"He came home tired.", "tired", "tired", "adjective"},
        {"She is interested in it.", "interested", "interested", "adjective"},
        {"It is interesting.", "interesting", "interesting", "adjective"},
        {"It was evening.", "evening", "evening", "noun"},
        {"It was spring.", "spring", "spring", "noun"},
        {"They have seed.", "seed", "seed", "noun"},
        {"They have speed.", "speed", "speed", "noun"},
        {"They have leaves.", "leaves", "leaf", "noun"},
        {"Give it time.", "time", "time", "noun"},
        {"They went to court.", "court", "court", "noun"},
        {"I go to school.", "school", "school", "noun"},
        {"The cooking was good.", "cooking", "cooking", "noun"},
        {"The morning was cold.", "morning", "morning", "noun"},
        {"Nicer days.", "Nicer", "nice", "adjective"},
        {"A safer road.", "safer", "safe", "adjective"},
        {"A wider road.", "wider", "wide", "adjective"},
        {"A simpler way.", "simpler", "simple", "adjective"},
    };
    double start = 0;
    for (const auto &r : rows) {
        db().locked_conn()->execute("DELETE FROM subtitles WHERE video_id = ?1", video_);
        cue(start += 2, r.line);
        vocabulary::nlp::run_for_video(db(), video_);
        const auto got = word_rows();
        ASSERT_TRUE(got.contains(r.surface)) << r.line;
        EXPECT_EQ(got.at(r.surface), std::make_pair(std::string(r.lemma), std::string(r.pos)))
            << r.line << " " << r.surface;
    }
    // "need" reads as a verb before "to", not as the noun.
    db().locked_conn()->execute("DELETE FROM subtitles WHERE video_id = ?1", video_);
    cue(start += 2, "We need to go.");
    vocabulary::nlp::run_for_video(db(), video_);
    const auto need = word_rows().at("need");
    EXPECT_EQ(need.first, "need");
    EXPECT_TRUE(need.second.ends_with("verb")) << need.second;

    // A learner at a2 is shown the words the video said, not shorter ones they end like.
    db().locked_conn()->execute("DELETE FROM subtitles WHERE video_id = ?1", video_);
    cue(start += 2, "I feed the dog.");
    cue(start += 2, "I want to weed the garden.");
    ok("vocab_set_level", {{"level", "a2"}});
    const auto report = ok("vocab_coverage", {{"videoId", video_}});
    for (const char *list : {"unknown", "known"})
        for (const auto &lemma : lemmas_of(report[list]))
            EXPECT_TRUE(lemma != "fee" && lemma != "wee") << lemma << " is listed " << list;

    namespace lem = vocabulary::lemmatizer;
    const auto snap = vocabulary::nlp::cached_dict_snapshot();
    const lem::SensesOf senses = [&](std::string_view w) { return snap->senses_of(w); };
    // The reading of w in a frame, with the tokens and marks the word analysis gives the line.
    auto reading_in = [&](const std::string &frame, const std::string &w) {
        std::string text = frame;
        text.replace(text.find('W'), 1, w);
        const auto marked = vocabulary::nlp::tokenize_line(text);
        std::vector<lem::LineWord> words;
        for (const auto &t : marked)
            words.push_back({t.text, t.starts_sentence, t.starts_clause});
        return lem::read_line(words, senses).back();
    };
    auto other_verb_form = [&](const std::string &w) {
        const auto v = lem::verb_reading(w, senses);
        return v && v->lemma != w;
    };
    // What each frame may change: only to the word's verb reading, and only where it governs.
    struct Frame {
        const char *text;
        std::function<bool(const std::string &)> may_make_verb;
        std::size_t changes = 0;
    };
    Frame frames[] = {
        {"I W", [&](const std::string &w) { return lem::verb_reading(w, senses).has_value(); }},
        {"to W",
         [&](const std::string &w) { return (snap->senses_of(w).classes & lem::kNounClass) == 0; }},
        {"it was W",
         [&](const std::string &w) { return w.ends_with("ing") && other_verb_form(w); }},
        {"give it W", [](const std::string &) { return false; }},
        {"the W", [](const std::string &) { return false; }},
        {"they have W", other_verb_form},
    };
    std::set<std::pair<std::string, std::string>> exceptions;
    for (const auto &e : lem::exception_forms())
        exceptions.emplace(e.surface, e.lemma);
    // A lemma other than the surface is its irregular lemma, an exception's, or a lemma that has
    // the surface among its regular forms; a verb's base form of its own is never another's form.
    auto not_a_form = [&](const std::string &w, const lem::LemmaResult &r) {
        if (r.lemma == w || lem::irregular_lemma(w) == r.lemma || exceptions.contains({w, r.lemma}))
            return false;
        const bool own_verb = (snap->senses_of(w).classes & lem::kVerbClass) != 0;
        return !regular_forms(r.lemma).contains(w) || (r.pos == "verb" && own_verb);
    };
    std::vector<std::string> wrong;
    for (const auto &w : commonest_words(3000)) {
        const auto own = reading_in("and W", w);
        if (not_a_form(w, own))
            wrong.push_back("and " + w + " -> " + own.lemma);
        for (auto &f : frames) {
            const auto got = reading_in(f.text, w);
            if (not_a_form(w, got))
                wrong.push_back(std::string(f.text) + ": " + w + " -> " + got.lemma);
            if (got.lemma == own.lemma && got.pos == own.pos)
                continue;
            ++f.changes;
            const auto verb = lem::verb_reading(w, senses);
            if (!f.may_make_verb(w) || !verb || got.lemma != verb->lemma || got.pos != verb->pos)
                wrong.push_back(std::string(f.text) + ": " + w + " " + own.lemma + "/" +
                                std::string(own.pos) + " -> " + got.lemma + "/" +
                                std::string(got.pos));
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << ": " << json(wrong).dump();
    // The governing frames do govern: each turns some of the words into verbs.
    for (const auto &f : frames)
        if (std::string_view(f.text) != "give it W" && std::string_view(f.text) != "the W")
            EXPECT_GT(f.changes, 5u) << f.text;
}

// A token with a digit has no level to know: coverage counts it neither known nor unknown.
TEST_F(WordData, TokensWithDigitsAreNeitherKnownNorUnknown) {
    cue(1, "In the 1990s the 2nd train left at 3pm with an mp3 player in a 4x4.");
    for (const char *level : {"a1", "c2"}) {
        ok("vocab_set_level", {{"level", level}});
        const auto report = ok("vocab_coverage", {{"videoId", video_}});
        for (const char *list : {"unknown", "known"})
            for (const auto &w : report[list])
                EXPECT_EQ(w["lemma"].get<std::string>().find_first_of("0123456789"),
                          std::string::npos)
                    << w["lemma"] << " is listed " << list << " at " << level;
        EXPECT_EQ(report["excluded_tokens"], 5) << level;
    }
}

TEST_F(WordData, StyledCuesAreReadForTheirWords) {
    const std::string styled = R"(<i>Well,</i> {\an8}I <font color="#ff0">know</font>.)";
    const auto id = cue(1, styled);
    ok("vocab_coverage", {{"videoId", video_}});
    std::vector<std::string> lemmas;
    for (const auto &[surface, row] : word_rows())
        lemmas.push_back(row.first);
    std::sort(lemmas.begin(), lemmas.end());
    EXPECT_EQ(lemmas, (std::vector<std::string>{"i", "know", "well"}));

    // The cue keeps its styling for the interface; the card made from it reads its words.
    {
        auto c = db().locked_conn();
        auto st = c->prepare("SELECT text FROM subtitles WHERE id = ?1");
        st.bind_all(id);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_text(0), styled);
    }
    const auto card_id = ok("sentence_srs_add", {{"subtitleId", id}}).get<std::string>();
    const auto check =
        ok("sentence_srs_dictation_check", {{"cardId", card_id}, {"typedText", "Well, I know."}});
    EXPECT_EQ(check["accuracyScore"], 100.0);
    EXPECT_EQ(check["suggestedRating"], "Easy");
    // A card stored with its cue's styling, before cards read words only, scores the same.
    EXPECT_EQ(sentence_srs::dictation_check_inner(styled, "Well, I know.").accuracy_score, 100.0f);
}

} // namespace
} // namespace lumora::commands
