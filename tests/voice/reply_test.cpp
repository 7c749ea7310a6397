// The coach's spoken reply: where sentences are cut, the streamed reply with its thinking left
// unspoken, the whole reply, and the read-ahead that only the local model server gets.
#include "voice/reply.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "providers/config.hpp"
#include "support/fake_llm_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "support/test_support.hpp"
#include "support/waits.hpp"
#include "voice/sentences.hpp"

namespace lumora::voice_chat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(SentenceBoundary, ReplyCases) {
    const std::string clause =
        "This reply keeps talking without any full stop for quite a long while";
    // The clause is 69 bytes and this tail adds 10. One more byte makes 80, the length at which a
    // comma may end a piece.
    const std::string at79 = clause + ", and so o"; // 79 bytes
    ASSERT_EQ(at79.size(), 79u);
    // A cut is a byte offset just past the stop. "Hello there." gives 12, while the dot in 3.5 is
    // passed over because no space follows it. At 80 bytes the comma at offset 69 gives a cut of
    // 70. The stops in the last row are not ASCII and are not taken as ends.
    const struct {
        std::string text;
        std::optional<std::size_t> cut;
    } cases[] = {
        {"Hello there. How are you?", 12},
        {"How are you?", 12},
        {"It costs 3.5 euros.", 19},
        {"Wait... what?", 7},
        {"Yes!", 4},
        {"Say \"hi.\" now", std::nullopt}, // a quote after the stop
        {"Tab.\tnext", std::nullopt},
        {at79, std::nullopt},
        {at79 + "n", clause.size() + 1},
        {"\u3053\u3093\u306b\u3061\u306f\u3002\u5143\u6c17\u3067\u3059\u304b\uff1f", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sentence_boundary_in(c.text), c.cut) << c.text;
}

class Replies : public ::testing::Test {
  protected:
    // Everything queued so far; the end mark shows as "<end>".
    static std::vector<std::string> drain(LocalSentences::Receiver &rx) {
        // A wait of 0 ms takes what is already there. The loop ends both on an empty queue and on
        // a closed one, so "<end>" appears only if the end mark was really sent.
        std::vector<std::string> out;
        std::optional<std::string> item;
        while (rx.recv_for(0ms, item) == LocalSentences::Receiver::Got::Item)
            out.push_back(item.value_or("<end>"));
        return out;
    }

    test::TempHome home_;
    // The server must be declared before local_, which sends the Local provider to its address.
    test::FakeLlmServer vendor_;
    test::ScopedBaseUrl local_{llm_provider::Provider::Local, vendor_.base_url()};
};

TEST_F(Replies, StreamedReplySpeaksNoThinkingAndCarriesTheVoiceSettings) {
    // The thinking block opens in one piece and closes in the next, so it has to be followed
    // across pieces.
    vendor_.push(test::llm_reply::openai_stream({"<think>plan", "</think>Sure.", " Go on"}));
    auto [tx, rx] = LocalSentences::make(8);
    auto clock = std::make_shared<TurnClock>(1.5s);
    // This call returns before anything is drained, so the queue must have room for all three
    // items.
    const auto reply =
        llm_stream_sentences({{"user", "hi"}}, 99, make_flag(), std::move(tx), clock);
    EXPECT_EQ(reply, "Sure. Go on");
    // "Go on" has no stop. It is sent when the stream ends, without its leading space, and the end
    // mark follows.
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"Sure.", "Go on", "<end>"}));
    // The clock prints a dash for a moment it never noted, so the missing dash shows that the
    // first sentence was timed.
    EXPECT_EQ(clock->summary(1).find("first sentence \u2014"), std::string::npos);

    const json body = vendor_.body(0);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["max_tokens"], 99);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.85, 1e-6);
    EXPECT_NEAR(body["top_p"].get<double>(), 0.9, 1e-6);
    EXPECT_NEAR(body["repeat_penalty"].get<double>(), 1.1, 1e-6);
    EXPECT_NEAR(body["presence_penalty"].get<double>(), 0.3, 1e-6);
}

TEST_F(Replies, AFailedStreamClosesTheQueueWithoutTheEndMark) {
    vendor_.push(test::llm_reply::status(400, "bad request"));
    auto [tx, rx] = LocalSentences::make(2);
    EXPECT_THROW(llm_stream_sentences({{"user", "hi"}}, 10, make_flag(), std::move(tx), nullptr),
                 Error);
    std::optional<std::string> item;
    // Closed, and not an item without text: a reader can tell a broken reply from a finished one.
    EXPECT_EQ(rx.recv_for(100ms, item), LocalSentences::Receiver::Got::Closed);

    // The cloud queue likewise: closed, no end mark.
    vendor_.push(test::llm_reply::status(400, "bad request"));
    auto queue = std::make_shared<cartesia_ws::SentenceQueue>();
    EXPECT_THROW(llm_stream_sentences_async({{"user", "hi"}}, 10, make_flag(), queue, nullptr),
                 Error);
    std::string s;
    // The test still holds this shared queue, so the end seen here was set by the failing call and
    // not by the queue's owner going away.
    EXPECT_EQ(queue->try_pop(s), cartesia_ws::SentenceQueue::Got::End);
}

TEST_F(Replies, WholeReplyIsShapedAndQueuedForTheCloudVoice) {
    // The thinking block and the outer spaces must both be gone from the returned text, which is
    // then cut into two sentences below.
    vendor_.push(test::llm_reply::openai_text("<think>x</think> Hi there. How are you? "));
    const auto reply = llm_reply({{"user", "hi"}}, 50, kWholeReplyTemperature);
    EXPECT_EQ(reply, "Hi there. How are you?");
    const json body = vendor_.body(0);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.7, 1e-6);
    EXPECT_NEAR(body["top_p"].get<double>(), 0.9, 1e-6);

    cartesia_ws::SentenceQueue queue;
    auto clock = std::make_shared<TurnClock>(1.5s);
    queue_whole_reply(reply, queue, clock);
    std::vector<std::string> got;
    std::string s;
    while (queue.try_pop(s) == cartesia_ws::SentenceQueue::Got::Sentence)
        got.push_back(s);
    EXPECT_EQ(got, (std::vector<std::string>{"Hi there.", "How are you?"}));
    EXPECT_EQ(clock->summary(1).find("first sentence \u2014"), std::string::npos);
}

TEST_F(Replies, ReadAheadOnlyOnceSpeechStartsAndOnlyForTheLocalServer) {
    auto gate = std::make_shared<PrefillGate>();
    auto doc = std::make_shared<DocContext>();
    // A turn without speech: no request.
    auto silent = std::make_shared<SpeechSignal>();
    // The signal is dropped without being fired, which ends this read-ahead. The count of one
    // further down covers this turn as well.
    spawn_turn_prefill(silent, "S", doc, {{"user", "a"}}, gate);
    silent->drop();
    // A turn with speech: one request of one token at temperature 0, the turn's prefix.
    auto spoken = std::make_shared<SpeechSignal>();
    spawn_turn_prefill(spoken, "S", doc, {{"user", "a"}, {"assistant", "b"}}, gate);
    doc->text = "doc"; // read when speech starts
    spoken->fire();
    ASSERT_TRUE(vendor_.wait_for(1));
    // Waiting on the gate lets the read-ahead finish before requests are counted.
    ASSERT_TRUE(gate->wait(test::scaled(10s))) << "the read-ahead never finished";
    ASSERT_EQ(vendor_.count(), 1u);
    const json body = vendor_.body(0);
    EXPECT_EQ(body["max_tokens"], 1);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_FALSE(body.contains("top_p"));
    EXPECT_FALSE(body.contains("repeat_penalty"));
    // Four messages: the system prompt with the document, "a", "b", and a final user message of
    // ".", which takes the place of words not yet spoken.
    ASSERT_EQ(body["messages"].size(), 4u);
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("---\ndoc\n---"),
              std::string::npos);
    EXPECT_EQ(body["messages"][3], (json{{"role", "user"}, {"content", "."}}));

    // A cloud provider: nothing is sent.
    test::MemoryKeychain keychain;
    llm_provider::config::set_provider_key("provider_key_openai", "sk-1");
    // The cloud provider is given the same server's address, so a request sent by mistake would
    // raise the count to 2.
    llm_provider::config::save_active_selection({"openai", "gpt-4o", vendor_.base_url()});
    llm_prefill({{"user", "."}});
    EXPECT_EQ(vendor_.count(), 1u);
}

TEST(PrefillGate, ATurnWaitsForARunningReadAhead) {
    PrefillGate gate;
    // The read-ahead says when it holds the gate and keeps it until let go, then 150 ms more.
    std::promise<void> inside, go;
    // Two promises fix the order: inside tells the test that the gate is held, and go lets the
    // holder continue.
    auto holding = inside.get_future();
    std::thread running([&, going = go.get_future()] {
        gate.run([&] {
            inside.set_value();
            going.wait();
            std::this_thread::sleep_for(150ms);
        });
    });
    const bool entered = holding.wait_for(test::scaled(10s)) == std::future_status::ready;
    // This expects and does not assert: leaving the function here would destroy a thread that has
    // not been joined, and that ends the program.
    EXPECT_TRUE(entered) << "the read-ahead never ran";
    if (entered)
        EXPECT_FALSE(gate.wait(50ms));
    // The clock is read before the holder is let go, so its full 150 ms sleep falls inside the
    // measured time. The limit of 100 ms leaves a margin.
    const auto started = std::chrono::steady_clock::now();
    go.set_value();
    EXPECT_TRUE(gate.wait(test::scaled(5s)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    running.join();
    // A gate that nobody holds answers true even with no time to wait.
    EXPECT_TRUE(gate.wait(0ms));
}

} // namespace
} // namespace lumora::voice_chat
