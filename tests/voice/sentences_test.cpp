// A streamed reply cut into sentences for speech: where sentences end, the cutter with its
// thinking blocks, and the queue that carries the sentences to synthesis.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_llm_server.hpp"
#include "voice/sentences.hpp"

namespace lumora::voice_chat {
namespace {

using namespace std::chrono_literals;

// Everything queued so far; an absent item shows as "<end>".
std::vector<std::string> drain(SentenceReceiver &rx) {
    std::vector<std::string> out;
    // Two layers of optional: an empty outer one means that nothing is queued, an empty inner one
    // is the end mark.
    while (auto item = rx.try_recv())
        out.push_back(item->value_or("<end>"));
    return out;
}

TEST(SentenceBoundary, FirstCut) {
    const std::string long_clause(80, 'a');
    // A stop counts when whitespace or the end of the text follows, so "3.14" has no cut but
    // "e.g." does. Past 80 bytes a comma will do under the same condition: in ",more, rest" the
    // first comma is followed by a letter, so the cut comes after the second, 80 + 1 + 4 + 1 = 86.
    // In the last row the full stop at 91 is the cut, not the comma after it.
    const struct {
        std::string text;
        std::optional<std::size_t> cut;
    } cases[] = {
        {"Hello there. How are", 12},
        {"Really?", 7},
        {"Wait! no", 5},
        {"Line one.\nLine two", 9},
        {"Line one.\r\n", 9},
        {"3.14 is pi", std::nullopt},
        {"Well... then", 7}, // the last dot of the three is followed by a space
        {"Well...", 7},
        {"e.g. this", 4},
        {"", std::nullopt},
        {"short, clause", std::nullopt},
        {long_clause + ", and more", 81},
        {long_clause + ",", 81},
        {long_clause + ",more, rest", 86},
        {long_clause + " ends here. But, not", 91},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sentence_boundary_in(c.text), c.cut) << c.text;
}

TEST(SentenceCutter, SpeaksEachSentenceOnceItEndsAndNeverTheThinking) {
    auto [tx, rx] = make_sentence_queue();
    auto clock = std::make_shared<TurnClock>(1.5s);
    SentenceCutter cutter(std::move(tx), clock);

    // "The learner asks." would be a sentence anywhere else. It must stay unsent although the
    // block is still open.
    cutter.push("<think>The learner asks. I should");
    EXPECT_TRUE(drain(rx).empty()) << "inside the thinking block";
    cutter.push(" greet.</think>Hello there. How are");
    EXPECT_EQ(drain(rx), std::vector<std::string>{"Hello there."});
    EXPECT_EQ(clock->summary(1).find("first sentence \u2014"), std::string::npos);
    cutter.push(" you?");
    // A question mark at the very end of the text received so far counts at once, without waiting
    // for a space.
    EXPECT_EQ(drain(rx), std::vector<std::string>{"How are you?"});
    cutter.push(" <think>again.");
    EXPECT_TRUE(drain(rx).empty());
    // "Bye" has no stop, so it waits for finish, which sends it trimmed and then the end mark.
    cutter.push("</think>  Bye");
    cutter.finish();
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"Bye", "<end>"}));
    // The cutter's own reply keeps the thinking and the spacing exactly as they arrived.
    EXPECT_EQ(cutter.reply(), "<think>The learner asks. I should greet.</think>Hello there. How "
                              "are you? <think>again.</think>  Bye");
}

TEST(SentenceQueue, BlocksForTheReaderAndForgetsAGoneOne) {
    auto [tx, rx] = make_sentence_queue();
    // The sending end moves into the thread and goes away with it, which is what the third recv
    // below relies on.
    std::thread writer([tx = std::move(tx)] {
        std::this_thread::sleep_for(50ms);
        tx.send(std::string("One."));
        tx.send(std::nullopt);
    });
    EXPECT_EQ(rx.recv(), "One.");
    // recv gives the same empty value for the end mark and for a writer that has gone.
    EXPECT_EQ(rx.recv(), std::nullopt);
    writer.join();
    EXPECT_EQ(rx.recv(), std::nullopt) << "the writer is gone: the end, not a hang";

    auto [tx2, rx2] = make_sentence_queue();
    { SentenceReceiver gone = std::move(rx2); }
    tx2.send(std::string("unheard")); // ignored, no failure
}

TEST(SentenceCutter, StreamsAReplyFromTheModel) {
    test::FakeLlmServer vendor;
    const llm_provider::ProviderConfig config{vendor.base_url(), "gpt-4o", "sk",
                                              llm_provider::Provider::OpenAi};
    const std::vector<llm::AgentMessage> ask = {llm::AgentMessage::user("hi")};
    llm_provider::CompletionOpts opts;
    opts.max_tokens = 64;
    // With no retries, the broken stream below fails on its first attempt.
    opts.max_retries = 0;

    vendor.push(test::llm_reply::openai_stream({"Hi! Nice ", "to meet you"}));
    auto [tx, rx] = make_sentence_queue();
    auto out = stream_sentences(config, ask, opts, nullptr, std::move(tx), nullptr);
    EXPECT_EQ(out.content, "Hi! Nice to meet you");
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"Hi!", "Nice to meet you", "<end>"}));

    // A failure sends nothing more, not even the end.
    auto broken = test::llm_reply::openai_stream({"Sure. And"}, std::nullopt);
    // Without its last piece and with the connection broken off, the stream stops midway and does
    // not end normally.
    broken.pieces.pop_back();
    broken.break_off = true;
    vendor.push(broken);
    auto [tx2, rx2] = make_sentence_queue();
    EXPECT_THROW(stream_sentences(config, ask, opts, nullptr, std::move(tx2), nullptr), Error);
    // "Sure." was sent before the break. The unfinished "And" is not flushed and no end mark
    // follows.
    EXPECT_EQ(drain(rx2), std::vector<std::string>{"Sure."});
}

} // namespace
} // namespace lumora::voice_chat
