// The conversation's history and the message lists sent to the model: what a reply does to the
// history, the 40-message window, the live document folded into the system prompt, and the
// warm-up list that shares the turn's prefix.
#include "voice/history.hpp"

#include <gtest/gtest.h>

namespace lumora::voice_chat {
namespace {

using History = std::vector<VoiceChatMessage>;

TEST(RecordReply, KeepsARealReplyAndTakesBackTheTurnOfAnEmptyOne) {
    const struct {
        History before;
        std::string reply;
        bool recorded;
        History after;
    } cases[] = {
        {{{"user", "hi"}}, "  Hello!  ", true, {{"user", "hi"}, {"assistant", "  Hello!  "}}},
        {{{"user", "hi"}}, " \n\t", false, {}},
        // A second empty reply removes nothing more: the last message is no user message.
        {{{"user", "a"}, {"assistant", "b"}}, "", false, {{"user", "a"}, {"assistant", "b"}}},
        {{}, "", false, {}},
        {{{"User", "x"}}, "", false, {{"User", "x"}}}, // the role compared exactly
    };
    for (const auto &c : cases) {
        History h = c.before;
        EXPECT_EQ(record_reply(h, c.reply), c.recorded) << c.reply;
        EXPECT_EQ(h, c.after) << c.reply;
    }
}

TEST(TurnContext, SystemPromptThenTheLastFortyMessages) {
    History h;
    for (int i = 1; i <= 41; ++i)
        h.push_back({i % 2 ? "user" : "assistant", std::to_string(i)});
    const auto list = turn_context("Be kind.", std::nullopt, h);
    ASSERT_EQ(list.size(), 41u);
    EXPECT_EQ(list[0], (VoiceChatMessage{"system", "Be kind."}));
    EXPECT_EQ(list[1].content, "2");
    EXPECT_EQ(list[40].content, "41");
    EXPECT_EQ(turn_context("S", std::nullopt, {{"user", "one"}}).size(), 2u);
}

TEST(TurnContext, TheDocumentBlockAndABlankDocument) {
    const auto with = turn_context("Coach.", std::string("  My essay draft.\n "), {});
    EXPECT_EQ(with[0].content,
              "Coach.\n\nThe learner is editing a live study document as you talk. This is its "
              "CURRENT content (it may change between turns \u2014 always trust the latest "
              "version):\n\n---\nMy essay draft.\n---\n\nRead it, react to what they've written "
              "or changed, and ground your coaching in it.");
    EXPECT_EQ(turn_context("Coach.", std::string(" \n "), {})[0].content, "Coach.");
}

TEST(PrefillContext, TheTurnsListWithAPlaceholderUserMessageLast) {
    History h = {{"user", "hi"}, {"assistant", "hello"}};
    const std::optional<std::string> doc = "notes";
    auto expected = h;
    expected.push_back({"user", "."});
    EXPECT_EQ(prefill_context("S", doc, h), turn_context("S", doc, expected));
    EXPECT_EQ(prefill_context("S", std::nullopt, {}), (History{{"system", "S"}, {"user", "."}}));
}

TEST(DocContext, StoredTrimmedAndBlankClearsIt) {
    VoiceChatState state;
    voice_set_doc_context(state, std::string("  draft \n"));
    EXPECT_EQ(read_doc_context(*state.doc_context), "draft");
    voice_set_doc_context(state, std::string("   "));
    EXPECT_EQ(read_doc_context(*state.doc_context), std::nullopt);
    voice_set_doc_context(state, std::string("x"));
    voice_set_doc_context(state, std::nullopt);
    EXPECT_EQ(read_doc_context(*state.doc_context), std::nullopt);
}

} // namespace
} // namespace lumora::voice_chat
