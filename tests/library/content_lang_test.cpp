/*
 * Checks the table of content languages through its lookup by code and through the JSON made from
 * it for the interface. Lookup and validation must agree on each code tried, one answering with a
 * table entry or null, the other with an optional code. The JSON is compared as one string, so the
 * order of languages and keys is fixed along with the values.
 */
#include <gtest/gtest.h>

#include "commands/library/content_lang_cmds.hpp"
#include "library/content_lang.hpp"

namespace lumora {
namespace {

TEST(ContentLang, GetAndValidateMatchExactly) {
    for (const char *code : {"en", "es", "fr", "de", "it", "ja", "ko", "zh"}) {
        ASSERT_NE(content_lang::get(code), nullptr) << code;
        // The argument is a temporary that is gone after this statement, so a result pointing into
        // it would dangle when its data is read below.
        auto v = content_lang::validate(std::string(code));
        ASSERT_TRUE(v);
        // The table's own constant, not a copy of the input.
        EXPECT_EQ(v->data(), content_lang::get(code)->code.data());
    }
    // Nothing is trimmed, folded or shortened: "zh-CN" is the locale of an entry but not its code.
    for (const char *code : {"EN", " en", "en ", "eng", "", "zh-CN", "Ja", "jp"}) {
        EXPECT_EQ(content_lang::get(code), nullptr) << code;
        EXPECT_FALSE(content_lang::validate(std::string(code))) << code;
    }
    EXPECT_FALSE(content_lang::validate(std::nullopt));
}

TEST(ContentLang, InterfaceTableOrderAndCapabilities) {
    using commands::content_lang_cmds::content_langs;
    // The ordered type keeps keys as inserted; the plain json type sorts them, and the text below
    // would not match.
    nlohmann::ordered_json j = content_langs();
    // The adjacent literals join into one string, so a new language or capability has to be added
    // here too.
    const char *expected =
        R"([)"
        R"({"code":"en","labelEn":"English","labelNative":"English","azureLocale":"en-US","caps":{"mining":true,"dictation":true,"prosody":true,"lexical":true,"cloudTranscribe":true,"kokoro":true,"ielts":true,"phrasal":true}},)"
        R"({"code":"es","labelEn":"Spanish","labelNative":"Español","azureLocale":"es-ES","caps":{"mining":false,"dictation":true,"prosody":false,"lexical":false,"cloudTranscribe":false,"kokoro":false,"ielts":false,"phrasal":false}},)"
        R"({"code":"fr","labelEn":"French","labelNative":"Français","azureLocale":"fr-FR","caps":{"mining":false,"dictation":true,"prosody":false,"lexical":false,"cloudTranscribe":false,"kokoro":false,"ielts":false,"phrasal":false}},)"
        R"({"code":"de","labelEn":"German","labelNative":"Deutsch","azureLocale":"de-DE","caps":{"mining":false,"dictation":true,"prosody":false,"lexical":false,"cloudTranscribe":false,"kokoro":false,"ielts":false,"phrasal":false}},)"
        R"({"code":"it","labelEn":"Italian","labelNative":"Italiano","azureLocale":"it-IT","caps":{"mining":false,"dictation":true,"prosody":false,"lexical":false,"cloudTranscribe":false,"kokoro":false,"ielts":false,"phrasal":false}},)"
        R"({"code":"ja","labelEn":"Japanese","labelNative":"日本語","azureLocale":"ja-JP","caps":{"mining":false,"dictation":false,"prosody":false,"lexical":false,"cloudTranscribe":false,"kokoro":false,"ielts":false,"phrasal":false}},)"
        R"({"code":"ko","labelEn":"Korean","labelNative":"한국어","azureLocale":"ko-KR","caps":{"mining":false,"dictation":true,"prosody":false,"lexical":false,"cloudTranscribe":false,"kokoro":false,"ielts":false,"phrasal":false}},)"
        R"({"code":"zh","labelEn":"Chinese","labelNative":"中文","azureLocale":"zh-CN","caps":{"mining":false,"dictation":false,"prosody":false,"lexical":false,"cloudTranscribe":false,"kokoro":false,"ielts":false,"phrasal":false}})"
        R"(])";
    EXPECT_EQ(j.dump(), expected);

    // An unknown code gets a full set of flags, each of them off, and no error.
    nlohmann::ordered_json none = commands::content_lang_cmds::caps_for("xx");
    for (const auto &[k, v] : none.items())
        EXPECT_FALSE(v.get<bool>()) << k;
    // "en" has dictation, so false here shows that capabilities also go by the exact code.
    EXPECT_FALSE(commands::content_lang_cmds::caps_for("EN").dictation);
}

} // namespace
} // namespace lumora
