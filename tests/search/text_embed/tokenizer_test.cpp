/*
 * Checks the tokenizer that loads from a tokenizer.json document and turns a text into ids, an
 * attention mask and type ids. The WordPiece tests parse one fixture, change keys in a copy, dump
 * it and load the result through Tokenizer::from_json. Expected ids come from a reference
 * tokenizer run as a Node process, from a stored file for the unigram model, or from lists built
 * by hand out of vocabulary entries and a plain encoding. The last two tests go below the
 * tokenizer, to the piece splitter and the regex wrapper. Comparing with the reference needs node
 * and the fetched package; the other checks run in this process.
 */
#include "search/text_embed/tokenizer.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <dlfcn.h>
#include <regex.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "search/text_embed/tokenizer_parts.hpp"
#include "support/test_support.hpp"

namespace lumora::text_embed {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture folder and the source root are macros that the build has to define.
const fs::path kFixtures = LUMORA_TEXT_FIXTURES;
const fs::path kReferencePackage = fs::path(LUMORA_SOURCE_DIR) / "third_party" / "hf-tokenizers";

// Parses the file anew on every call, so a test may change the result without touching another
// test's copy.
json fixture(const std::string &name) {
    return json::parse(test::read_file(kFixtures / name / "tokenizer.json"));
}

// Each text's ids from the pure-JS reference tokenizer, run under Node.
std::vector<std::vector<std::int64_t>> reference_ids(const json &tokenizer,
                                                     const std::vector<std::string> &texts) {
    // The texts travel in a JSON file, not as arguments, so empty strings, line breaks and
    // non-ASCII text reach the script unchanged.
    const test::TempDir dir_tmp{"lumora-tok"};
    const std::filesystem::path &dir = dir_tmp.path();
    test::write_file(dir / "tokenizer.json", tokenizer.dump());
    test::write_file(dir / "texts.json", json(texts).dump());
    auto r = test::run_process(
        {"node", (fs::path(LUMORA_SOURCE_DIR) / "tests/support/tokenize_reference.mjs").string(),
         kReferencePackage.string(), (dir / "tokenizer.json").string(),
         (dir / "texts.json").string()});
    fs::remove_all(dir);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. After a failed run the parse below still happens, and throws if the output is no JSON.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out).get<std::vector<std::vector<std::int64_t>>>();
}

// A fatal assertion here leaves only this helper; the calling test goes on. The empty-list check
// keeps a filter that drops every text from passing as success.
void expect_same_as_reference(const json &tokenizer_json, const std::vector<std::string> &texts) {
    ASSERT_FALSE(texts.empty());
    ASSERT_TRUE(fs::exists(kReferencePackage / "dist" / "tokenizers.mjs"))
        << "the reference tokenizer is fetched by scripts/setup.sh";
    const Tokenizer ours = Tokenizer::from_json(tokenizer_json.dump());
    const auto expected = reference_ids(tokenizer_json, texts);
    // The loop indexes both lists with the same i, so a short answer from the script has to stop
    // here.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Encoding e = ours.encode(texts[i]);
        EXPECT_EQ(e.ids, expected[i]) << "text: " << texts[i];
        // Expecting a mask of ones and type ids of zero limits this helper to tokenizers that
        // declare no padding and give a single text type 0.
        EXPECT_EQ(e.attention_mask, std::vector<std::int64_t>(e.ids.size(), 1));
        EXPECT_EQ(e.type_ids, std::vector<std::int64_t>(e.ids.size(), 0));
    }
}

// The tests below pick from these texts by content: one with two ASCII marks side by side is left
// out of variants 0 and 2, one with any non-ASCII character out of variant 1. A new text should
// keep each variant's share useful.
const std::vector<std::string> kTexts = {
    "Hello, world!",
    "Café naïve résumé — ÉCOLE",
    "日本語の学生です",
    "running quickly, she walked and talked",
    "xyzzy qqq!!",
    std::string(101, 'a') + " and " + std::string(100, 'a'),
    "don't stop-now... (ok?) [yes]",
    "tab\tand\nnew line\r\nend",
    "  spaced   out  ",
    "한국어 공부",
    "ＡＢＣ ｆｕｌｌ ① 2024 3.14",
    "emoji 👍 and \u200b zero width",
    "",
};

TEST(TokenizerJson, WordPieceGivesTheReferenceIds) {
    expect_same_as_reference(fixture("wordpiece"), kTexts);
}

TEST(TokenizerJson, OtherComponentsGiveTheReferenceIds) {
    // The fixture's vocabulary under other normalisers, pre-tokenizers and post-processors.
    const json base = fixture("wordpiece");
    // A post-processor names a special token as a pair of text and id. The id is read from the
    // fixture's vocabulary, so it stays right if the fixture is renumbered. The key must exist,
    // since operator[] on a const json cannot add it.
    const json cls = json::array({"[CLS]", base["model"]["vocab"]["[CLS]"]});
    const json sep = json::array({"[SEP]", base["model"]["vocab"]["[SEP]"]});
    // Each pair is a normalizer and a pre-tokenizer. The position matters: the index k below also
    // chooses the post-processor and the text filter, so a variant inserted in the middle shifts
    // both. In these braces a list whose elements are all pairs starting with a string becomes an
    // object, any other list an array.
    std::vector<std::pair<json, json>> variants = {
        {{{"type", "Sequence"},
          {"normalizers",
           {{{"type", "NFD"}}, {{"type", "StripAccents"}}, {{"type", "Lowercase"}}}}},
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "WhitespaceSplit"}},
            {{"type", "Punctuation"}, {"behavior", "Isolated"}},
            {{"type", "Digits"}, {"individual_digits", true}}}}}},
        {{{"type", "Sequence"},
          {"normalizers",
           {{{"type", "NFKC"}},
            {{"type", "Replace"}, {"pattern", {{"String", "-"}}}, {"content", " "}},
            {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
            {{"type", "Lowercase"}}}}},
         {{"type", "Whitespace"}}},
        {{{"type", "Sequence"},
          {"normalizers",
           {{{"type", "NFC"}},
            {{"type", "Replace"}, {"pattern", {{"Regex", "\\s{2,}"}}}, {"content", " "}},
            {{"type", "Lowercase"}}}}},
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"},
             {"pattern", {{"Regex", "\\s+"}}},
             {"behavior", "Removed"},
             {"invert", false}},
            {{"type", "Digits"}, {"individual_digits", false}},
            {{"type", "Punctuation"}, {"behavior", "Isolated"}}}}}},
    };
    // The reference departs from the original tokenizer in two places, where it is not the judge:
    // its Punctuation keeps a run of marks together ("!!" is one piece) and its Whitespace takes
    // \w as ASCII only ("café" is two pieces). Those texts are checked on their own below.
    auto no_mark_runs = [](const std::string &t) {
        // Starts at 1 to compare each byte with the one before, so empty and one-byte texts pass.
        // "Hello, world!" passes, while "qqq!!" fails at its last byte. The casts are needed
        // because ispunct is undefined for a negative char.
        for (std::size_t i = 1; i < t.size(); ++i)
            if (std::ispunct(static_cast<unsigned char>(t[i])) &&
                std::ispunct(static_cast<unsigned char>(t[i - 1])))
                return false;
        return true;
    };
    // In UTF-8 every byte of a non-ASCII character has its high bit set, so testing bytes is
    // enough.
    auto ascii = [](const std::string &t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return (c & 0x80) == 0; });
    };
    for (std::size_t k = 0; k < variants.size(); ++k) {
        json t = base;
        t["normalizer"] = variants[k].first;
        t["pre_tokenizer"] = variants[k].second;
        // Variant 0 keeps the fixture's own post-processor; the other two replace it, so each of
        // these types is also compared with the reference.
        if (k == 1)
            t["post_processor"] = {{"type", "BertProcessing"}, {"sep", sep}, {"cls", cls}};
        if (k == 2)
            t["post_processor"] = {{"type", "RobertaProcessing"},
                                   {"sep", sep},
                                   {"cls", cls},
                                   {"trim_offsets", true},
                                   {"add_prefix_space", false}};
        // Variant 1 pre-tokenizes with Whitespace and so takes only the ASCII texts, 8 of the 13.
        // Variants 0 and 2 use Punctuation and drop the two texts with runs of marks, which leaves
        // 11.
        std::vector<std::string> texts;
        for (const auto &text : kTexts)
            if (k == 1 ? ascii(text) : no_mark_runs(text))
                texts.push_back(text);
        SCOPED_TRACE("variant " + std::to_string(k));
        expect_same_as_reference(t, texts);
    }

    // Where the reference departs: every mark is a piece of its own, and \w is Unicode.
    const auto &vocab = base["model"]["vocab"];
    const std::int64_t bang = vocab["!"], unk = vocab["[UNK]"], c = vocab["[CLS]"],
                       s = vocab["[SEP]"];
    json punct = base;
    punct["pre_tokenizer"] = {{"type", "Punctuation"}, {"behavior", "Isolated"}};
    EXPECT_EQ(Tokenizer::from_json(punct.dump()).encode("!!").ids,
              (std::vector<std::int64_t>{c, bang, bang, s}));
    // Without a normalizer the accent stays. With a Unicode \w the word is one piece that the
    // vocabulary lacks, so a single [UNK] stands between the special tokens; an ASCII \w would cut
    // it in two and give more ids.
    json words = base;
    words["normalizer"] = nullptr;
    words["pre_tokenizer"] = {{"type", "Whitespace"}};
    EXPECT_EQ(Tokenizer::from_json(words.dump()).encode("caf\u00e9").ids,
              (std::vector<std::int64_t>{c, unk, s}));
}

// The expected ids are stored beside the model as rows of text and ids, so this test needs no
// Node.
TEST(TokenizerJson, UnigramGivesSentencePieceIds) {
    const Tokenizer ours =
        Tokenizer::from_json(test::read_file(kFixtures / "unigram" / "tokenizer.json"));
    const json expected = json::parse(test::read_file(kFixtures / "unigram" / "expected_ids.json"));
    // Keeps an empty or cut-down list from passing without comparing anything.
    ASSERT_GT(expected.size(), 5u);
    for (const auto &row : expected) {
        const std::string text = row[0].get<std::string>();
        EXPECT_EQ(ours.encode(text).ids, row[1].get<std::vector<std::int64_t>>())
            << "text: " << text;
    }
}

TEST(TokenizerJson, DeclaredTruncationAndPaddingAreHonoured) {
    json base = fixture("wordpiece");
    const Tokenizer plain = Tokenizer::from_json(base.dump());
    const std::string text = "the way back home now";
    const auto full = plain.encode(text).ids; // [CLS], a token for each word, [SEP]
    // Five words and two special tokens make 7. The cases below address words as full[1] to
    // full[5], which holds only while each word is one token.
    ASSERT_EQ(full.size(), 7u);
    const std::int64_t cls = full.front(), sep = full.back();

    // A null truncation or padding stands for a tokenizer that declares none.
    struct Case {
        json truncation, padding;
        std::vector<std::int64_t> ids, mask, types;
    };
    // The limit counts the special tokens: max_length 4 leaves two words, the first two when
    // cutting on the right, the last two when cutting on the left. Fixed 9 adds two pads to the 7
    // ids, with mask 0 and the declared pad type 1. In the last case truncation comes first: a
    // limit of 3 leaves one word, and the 3 ids are then padded on the left up to 4, the next
    // multiple of 4.
    const std::vector<Case> cases = {
        {{{"direction", "Right"}, {"max_length", 4}, {"strategy", "LongestFirst"}, {"stride", 0}},
         nullptr,
         {cls, full[1], full[2], sep},
         {1, 1, 1, 1},
         {0, 0, 0, 0}},
        {{{"direction", "Left"}, {"max_length", 4}, {"strategy", "OnlyFirst"}, {"stride", 0}},
         nullptr,
         {cls, full[4], full[5], sep},
         {1, 1, 1, 1},
         {0, 0, 0, 0}},
        {nullptr,
         {{"strategy", {{"Fixed", 9}}},
          {"direction", "Right"},
          {"pad_to_multiple_of", nullptr},
          {"pad_id", 0},
          {"pad_type_id", 1},
          {"pad_token", "[PAD]"}},
         {cls, full[1], full[2], full[3], full[4], full[5], sep, 0, 0},
         {1, 1, 1, 1, 1, 1, 1, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {{{"direction", "Right"}, {"max_length", 3}, {"strategy", "LongestFirst"}, {"stride", 0}},
         {{"strategy", "BatchLongest"},
          {"direction", "Left"},
          {"pad_to_multiple_of", 4},
          {"pad_id", 0},
          {"pad_type_id", 0},
          {"pad_token", "[PAD]"}},
         {0, cls, full[1], sep},
         {0, 1, 1, 1},
         {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        json t = base;
        t["truncation"] = c.truncation;
        t["padding"] = c.padding;
        const Tokenizer tok = Tokenizer::from_json(t.dump());
        EXPECT_EQ(tok.declares_truncation(), !c.truncation.is_null());
        Encoding e = tok.encode(text);
        EXPECT_EQ(e.ids, c.ids) << t["truncation"] << t["padding"];
        EXPECT_EQ(e.attention_mask, c.mask);
        EXPECT_EQ(e.type_ids, c.types);
    }

    // A limit that leaves no room beside the special tokens cannot be met.
    json tight = base;
    tight["truncation"] = {{"max_length", 1}};
    // Loading and encoding both run inside the lambda, so the test does not fix which of them
    // reports the error.
    EXPECT_NE(test::error_of([&] {
                  Tokenizer::from_json(tight.dump()).encode(text);
              }).find("Truncation error"),
              std::string::npos);
}

TEST(TokenizerJson, TheFallbackLimitCutsOnlyWhenNothingIsDeclared) {
    Tokenizer tok = Tokenizer::from_json(fixture("wordpiece").dump());
    std::string note;
    for (int i = 0; i < 800; ++i)
        note += i % 2 ? "語" : "本"; // every CJK character is a token of its own
    EXPECT_EQ(tok.encode(note).ids.size(), 802u);
    // The limit includes [CLS] and [SEP], so 510 of the 800 characters remain.
    tok.set_fallback_max_length(512);
    Encoding e = tok.encode(note);
    ASSERT_EQ(e.ids.size(), 512u);
    EXPECT_EQ(e.ids.back(), tok.encode("").ids.back()); // still ends with [SEP]

    json declared = fixture("wordpiece");
    // 600 is above the fallback of 512 on purpose: if the smaller limit won, the result would be
    // 512 ids.
    declared["truncation"] = {{"max_length", 600}};
    Tokenizer own = Tokenizer::from_json(declared.dump());
    own.set_fallback_max_length(512);
    EXPECT_EQ(own.encode(note).ids.size(), 600u);
}

TEST(TokenizerJson, WhatTheReaderDoesNotImplementFailsTheLoad) {
    const json base = fixture("wordpiece");
    // Each entry makes one change to a fresh copy of the fixture, so an error can only come from
    // that change. The name appears only in the failure message.
    std::vector<std::pair<std::string, std::function<void(json &)>>> cases = {
        {"normalizer",
         [](json &t) {
             t["normalizer"] = {{"type", "ByteLevel"}};
         }},
        {"pre_tokenizer",
         [](json &t) {
             t["pre_tokenizer"] = {{"type", "ByteLevel"}};
         }},
        {"model", [](json &t) { t["model"]["type"] = "BPE"; }},
        {"post_processor",
         [](json &t) {
             t["post_processor"] = {{"type", "ByteLevel"}};
         }},
        {"option", [](json &t) { t["normalizer"]["keep_emoji"] = true; }},
        {"top-level key", [](json &t) { t["unexpected"] = 1; }},
        {"single_word", [](json &t) { t["added_tokens"][0]["single_word"] = true; }},
        {"behavior",
         [](json &t) {
             t["pre_tokenizer"] = {{"type", "Punctuation"}, {"behavior", "Sideways"}};
         }},
        {"truncation strategy",
         [](json &t) {
             t["truncation"] = {{"max_length", 8}, {"strategy", "Smart"}};
         }},
    };
    for (auto &[name, change] : cases) {
        json t = base;
        change(t);
        EXPECT_NE(test::error_of([&] { Tokenizer::from_json(t.dump()); }).find("unsupported"),
                  std::string::npos)
            << name;
    }
    // Broken files fail too, with the parser's or the reader's reason.
    EXPECT_NE(test::error_of([] { Tokenizer::from_json("{not json"); }), "<no error>");
    // The model names an unknown token that the vocabulary is expected not to contain.
    json no_unk = base;
    no_unk["model"]["unk_token"] = "<missing>";
    EXPECT_NE(test::error_of([&] { Tokenizer::from_json(no_unk.dump()); }), "<no error>");
}

TEST(TokenizerJson, AddedTokensAreFoundInTheRawText) {
    json t = fixture("wordpiece");
    const auto &vocab = t["model"]["vocab"];
    // The ids are copied out here, before the document is changed further down.
    const std::int64_t c = vocab["[CLS]"], s = vocab["[SEP]"], mask = vocab["[MASK]"],
                       home = vocab["home"], a = vocab["a"];
    EXPECT_EQ(Tokenizer::from_json(t.dump()).encode("home [MASK] home").ids,
              (std::vector<std::int64_t>{c, home, mask, home, s}));
    // A token that takes the white space before it takes whole characters only: the byte 0x85
    // that ends "Å" is no NEL.
    t["added_tokens"][4]["lstrip"] = true;
    // U+00C5 is the bytes C3 85. Taking 0x85 alone as white space would cut the character in half
    // and lose the expected "a". The second [MASK] takes both the ideographic space U+3000 and the
    // plain space before it, so nothing stands between the two mask ids.
    EXPECT_EQ(Tokenizer::from_json(t.dump()).encode("\u00c5[MASK]\u3000 [MASK]").ids,
              (std::vector<std::int64_t>{c, a, mask, mask, s}));
}

TEST(TokenizerJson, SplitBehaviorsCutAsDeclared) {
    using detail::SplitBehavior;
    const std::string text = "a..b.c";
    // Half-open byte ranges of the three dots. The first two touch at 2, which is what tells the
    // behaviours apart.
    const std::vector<std::pair<std::size_t, std::size_t>> dots = {{1, 2}, {2, 3}, {4, 5}};
    // With MergedWithPrevious the first dot joins "a", but the second follows another match and
    // stays alone. MergedWithNext mirrors this: the first dot stays alone and the second joins
    // "b". Contiguous makes one piece of the touching ranges 1-2 and 2-3, while Isolated keeps
    // them apart.
    const std::vector<std::pair<SplitBehavior, std::vector<std::string>>> cases = {
        {SplitBehavior::Removed, {"a", "b", "c"}},
        {SplitBehavior::Isolated, {"a", ".", ".", "b", ".", "c"}},
        {SplitBehavior::MergedWithPrevious, {"a.", ".", "b.", "c"}},
        {SplitBehavior::MergedWithNext, {"a", ".", ".b", ".c"}},
        {SplitBehavior::Contiguous, {"a", "..", "b", ".", "c"}},
    };
    for (const auto &[behavior, expected] : cases) {
        std::vector<std::string> out;
        detail::split_pieces(text, dots, behavior, out);
        EXPECT_EQ(out, expected) << static_cast<int>(behavior);
    }
}

// The tokenizer's regular-expression library also exports the POSIX regex names; the process's
// regcomp and regexec must stay the C library's, or every other library calling them (the GL
// driver reads its configuration with them) gets another engine's, or under the sanitizers a
// mismatched pair that deadlocks.
TEST(TokenizerJson, PatternsLeaveTheProcesssPosixRegexAlone) {
    // Using a pattern first makes sure the regex library is loaded and working before the names
    // are looked up. The letters match as "ab" and "cd"; the digits do not.
    detail::Regex re("\\p{L}+");
    EXPECT_EQ(re.find_all("ab 12 cd").size(), 2u);
    for (const char *name : {"regcomp", "regexec", "regfree"}) {
        Dl_info info{};
        // RTLD_DEFAULT searches the loaded objects in the usual lookup order, and dladdr then
        // tells which of them holds the address found.
        void *sym = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(sym, nullptr) << name;
        // Unlike most C calls, dladdr returns 0 on failure, and dli_fname may be read only after
        // it succeeded.
        ASSERT_NE(dladdr(sym, &info), 0) << name;
        // The C library's, or under the sanitizers their interceptor's.
        const std::string from = info.dli_fname;
        EXPECT_TRUE(from.find("libc.so") != std::string::npos ||
                    from.find("libasan") != std::string::npos ||
                    from.find("libtsan") != std::string::npos)
            << name << " comes from " << from;
    }
    // The layout of regex_t belongs to the library that fills it, so all three calls must reach
    // the same one. REG_NOSUB is why regexec needs no match array. If regcomp fails, the assertion
    // returns before regfree, as there is no compiled pattern to release.
    regex_t posix;
    ASSERT_EQ(regcomp(&posix, "^lumora_[a-z]+$", REG_EXTENDED | REG_NOSUB), 0);
    EXPECT_EQ(regexec(&posix, "lumora_tests", 0, nullptr, 0), 0);
    regfree(&posix);
}

} // namespace
} // namespace lumora::text_embed
