// Example batches through the command table against a loopback vendor that answers each card by
// the word in its request (so a test decides which card fails and when it finishes), and the
// non-word pick against the same vendor.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cards/content_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "commands/words/example_batch_cmds.hpp"
#include "providers/config.hpp"
#include "support/card_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/memory_keychain.hpp"
#include "support/provider_fixture.hpp"
#include "support/waits.hpp"
#include "words/example_batch.hpp"
#include "words/example_batch_stop.hpp"
#include "words/nonword.hpp"
#include "words/prompt.hpp"

namespace lumora::commands {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using llm_provider::Provider;
using vocabulary::example_batch::BatchProgress;
namespace batch = vocabulary::example_batch;
namespace reply = test::llm_reply;

// A gate the vendor's answers wait at until the test opens it.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class ExampleBatch : public test::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        llm_provider::config::ActiveSelection s;
        s.provider = "openai";
        s.model_id = "gpt-4o";
        llm_provider::config::save_active_selection(s);
        llm_provider::config::set_provider_key("provider_key_openai", "sk-test");
        video_ = test::add_video(db(), "/media/talk.mp4");
        vendor_.set_fallback([this](const test::SeenRequest &req) {
            const auto text = reply::last_user_text(json::parse(req.body));
            std::string word;
            for (const auto &[id, w] : words_)
                if (text.find(w) != std::string::npos)
                    word = w;
            return script_(word);
        });
    }
    // Abandoned card tasks and workers end before the state they point at goes.
    void TearDown() override {
        EXPECT_TRUE(batch::wait_idle(20s));
        CommandTest::TearDown();
    }

    // Card `id` of word "qz{id}" (ids sort in queue order).
    std::string card(const std::string &id, std::int64_t media = 0) {
        auto c = test::new_card(media ? media : video_, "qz" + id, 900 + std::ssize(words_));
        c.card_id = id;
        words_[id] = c.target_word;
        return test::store(db(), c);
    }
    std::vector<std::string> queued(std::int64_t media = 0) {
        return db::vocab_example_queue_take(db(), media ? media : video_);
    }
    std::optional<BatchProgress> progress() {
        return batch::read_progress(state_->batch_progress, video_);
    }
    std::vector<json> events() {
        std::vector<json> out;
        for (const auto &[name, payload] : app_.events.events())
            if (name == batch::kProgressEvent)
                out.push_back(payload);
        return out;
    }
    // Waits for a progress event with "running" false after `after` events.
    json wait_stopped(std::size_t after = 0) {
        std::optional<json> got;
        app_.events.wait_until(
            [&](const auto &all) {
                std::size_t seen = 0;
                for (const auto &[name, payload] : all)
                    if (name == batch::kProgressEvent && seen++ >= after &&
                        payload["running"] == false) {
                        got = payload;
                        return true;
                    }
                return false;
            },
            20s);
        EXPECT_TRUE(got) << "the run never stopped";
        return got.value_or(json());
    }
    // Blocks the vendor's thread until `n` cards of the run have been counted.
    void wait_counted(std::uint32_t n) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            auto p = progress();
            if (p && p->done + p->failed >= n)
                return;
            std::this_thread::sleep_for(1ms);
        }
    }
    static test::LlmReply sentence(const std::string &word) {
        return reply::openai_text("We saw " + word + " there.");
    }
    // `r`, written only once `wait` has returned. The vendor picks replies under its lock, so a
    // script that waited itself would hold up every other request; this waits on the
    // connection's own thread.
    static test::LlmReply after(test::LlmReply r, std::function<void()> wait) {
        r.pieces = {r.body};
        r.before_write = [wait = std::move(wait)](std::size_t) { wait(); };
        return r;
    }
    // A reply without text: the card fails with kEmptySentenceReply.
    static test::LlmReply no_text() { return reply::openai_text(std::nullopt); }

    test::MemoryKeychain keychain_;
    test::FakeLlmServer vendor_;
    test::ScopedBaseUrl openai_{Provider::OpenAi, vendor_.base_url()};
    std::int64_t video_ = 0;
    std::map<std::string, std::string> words_; // card id -> word
    std::function<test::LlmReply(const std::string &word)> script_ = sentence;
};

TEST_F(ExampleBatch, CardsQueuedDuringARunJoinTheSameWorker) {
    const auto a = card("c01"), b = card("c02"), c = card("c03");
    Gate gate;
    script_ = [&](const std::string &w) {
        return w == "qzc03" ? sentence(w) : after(sentence(w), [&] { gate.wait(); });
    };
    EXPECT_EQ(ok("vocab_generate_examples_batch", {{"cardIds", {a, b}}}),
              (json{{"queued", 2}, {"started", true}}));
    ASSERT_TRUE(vendor_.wait_for(2));
    // Already queued ids count too; the running worker takes the new one at its next drain.
    EXPECT_EQ(ok("vocab_generate_examples_batch", {{"cardIds", {b, c, c}}}),
              (json{{"queued", 3}, {"started", false}}));
    EXPECT_EQ(queued(), (std::vector<std::string>{a, b, c}));
    gate.open();

    const auto last = wait_stopped();
    EXPECT_EQ(last, (json{{"mediaId", video_},
                          {"total", 3},
                          {"done", 3},
                          {"failed", 0},
                          {"running", false},
                          {"error", nullptr},
                          {"failedCardIds", json::array()}}));
    EXPECT_EQ(vendor_.count(), 3u);
    EXPECT_TRUE(queued().empty());
    const auto all = events();
    EXPECT_EQ(all.front()["total"], 2); // the first event is the first drain's
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(), [](const json &e) { return e["running"] == false; }),
        1);
    EXPECT_EQ(*db::vocab_get_card(db(), c).generated_sentence, "We saw qzc03 there.");
    EXPECT_EQ(ok("vocab_example_batch_status", {{"mediaId", video_}}), last);

    // Nothing queued: no claim, and the record stays as the run left it.
    EXPECT_EQ(ok("vocab_resume_example_queue", {{"mediaId", video_}}),
              (json{{"queued", 0}, {"started", false}}));
    EXPECT_EQ(ok("vocab_example_batch_status", {{"mediaId", video_}}), last);
    EXPECT_EQ(ok("vocab_example_batch_status", {{"mediaId", video_ + 1}}), nullptr);
}

TEST_F(ExampleBatch, ASuccessBetweenFailuresKeepsTheRunGoing) {
    std::vector<std::string> ids;
    for (const char *id : {"c01", "c02", "c03", "c04"})
        ids.push_back(card(id));
    // Outcomes arrive in queue order: failure, failure, success, failure.
    script_ = [&](const std::string &w) {
        const std::uint32_t i = static_cast<std::uint32_t>(w.back() - '1');
        return after(w == "qzc03" ? sentence(w) : no_text(), [this, i] { wait_counted(i); });
    };
    ok("vocab_generate_examples_batch", {{"cardIds", ids}});
    const auto last = wait_stopped();
    EXPECT_EQ(last["error"], nullptr);
    EXPECT_EQ(last["done"], 1);
    EXPECT_EQ(last["failed"], 3);
    EXPECT_EQ(last["total"], 4);
    EXPECT_EQ(last["failedCardIds"], (json{"c01", "c02", "c04"}));
    // Finished cards leave the queue whatever their outcome.
    EXPECT_TRUE(queued().empty());
}

TEST_F(ExampleBatch, ThreeFailuresInARowStopTheRunAndAResumeStartsAfresh) {
    std::vector<std::string> ids;
    for (const char *id : {"c01", "c02", "c03", "c04", "c05"})
        ids.push_back(card(id));
    script_ = [&](const std::string &w) {
        if (w == "qzc04") {
            // In flight when the third failure lands: answered only once the run has stopped.
            return after(sentence(w), [this] {
                const auto until = std::chrono::steady_clock::now() + 10s;
                while (progress()->running && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(1ms);
            });
        }
        const auto i = static_cast<std::uint32_t>(w.back() - '1');
        // The third failure has a text of its own.
        return after(w == "qzc03" ? reply::openai_text("\"\"") : no_text(),
                     [this, i] { wait_counted(i); });
    };
    ok("vocab_generate_examples_batch", {{"cardIds", ids}});
    const auto stopped = wait_stopped();
    ASSERT_TRUE(batch::wait_idle(10s)); // the abandoned card has come back too
    EXPECT_EQ(stopped["error"], vocabulary::prompt::kEmptySentence);
    EXPECT_EQ(stopped["failedCardIds"], (json{"c01", "c02", "c03"}));
    EXPECT_EQ(stopped["done"], 0);
    EXPECT_EQ(stopped["total"], 5);
    // The card in flight is neither counted nor taken off the queue; the last never started.
    EXPECT_EQ(ok("vocab_example_batch_status", {{"mediaId", video_}}), stopped);
    EXPECT_EQ(queued(), (std::vector<std::string>{"c04", "c05"}));
    EXPECT_EQ(vendor_.count(), 4u);

    script_ = sentence;
    const auto before = events().size();
    EXPECT_EQ(ok("vocab_resume_example_queue", {{"mediaId", video_}}),
              (json{{"queued", 2}, {"started", true}}));
    const auto resumed = wait_stopped(before);
    EXPECT_EQ(resumed, (json{{"mediaId", video_},
                             {"total", 2},
                             {"done", 2},
                             {"failed", 0},
                             {"running", false},
                             {"error", nullptr},
                             {"failedCardIds", json::array()}}));
    EXPECT_TRUE(queued().empty());
}

// A refusal that will not pass by itself (the key refused, the quota spent) stops the run at
// its first card and keeps every card queued; the starts after it leave the queue alone while
// the set-up is the one that was refused. The learner's resume runs it again, and so does a start
// once the set-up has changed.
TEST_F(ExampleBatch, ALastingRefusalHoldsTheQueueThroughStartsUntilAskedOrChanged) {
    std::vector<std::string> ids;
    for (const char *id : {"c01", "c02", "c03"})
        ids.push_back(card(id));
    for (const auto &refusal : {reply::status(401, "bad key"),
                                reply::status(429, R"({"error":{"code":"insufficient_quota"}})")}) {
        SCOPED_TRACE(refusal.status);
        script_ = [&](const std::string &) { return refusal; };
        const auto before = events().size();
        ok("vocab_generate_examples_batch", {{"cardIds", ids}});
        const auto stopped = wait_stopped(before);
        ASSERT_TRUE(batch::wait_idle(10s));
        EXPECT_NE(stopped["error"], nullptr);
        EXPECT_EQ(stopped["failed"], 0);
        EXPECT_EQ(queued(), ids);

        // Two starts: nothing is asked of the vendor, nothing leaves the queue.
        const auto asked = vendor_.count();
        example_batch::resume_example_queues(app_.app, *state_);
        example_batch::resume_example_queues(app_.app, *state_);
        ASSERT_TRUE(batch::wait_idle(10s));
        EXPECT_EQ(vendor_.count(), asked);
        EXPECT_EQ(queued(), ids);

        // The learner asks: it runs again (and meets the refusal again).
        const auto again = events().size();
        EXPECT_EQ(ok("vocab_resume_example_queue", {{"mediaId", video_}}),
                  (json{{"queued", 3}, {"started", true}}));
        wait_stopped(again);
        ASSERT_TRUE(batch::wait_idle(10s));
        EXPECT_GT(vendor_.count(), asked);
        EXPECT_EQ(queued(), ids);
    }

    // A new key: the next start finds the cause gone and writes every sentence.
    script_ = sentence;
    llm_provider::config::set_provider_key("provider_key_openai", "sk-renewed");
    const auto before = events().size();
    example_batch::resume_example_queues(app_.app, *state_);
    const auto done = wait_stopped(before);
    EXPECT_EQ(done["done"], 3);
    EXPECT_TRUE(queued().empty());
}

TEST_F(ExampleBatch, NoProviderKeyStopsTheClaimWithItsText) {
    llm_provider::config::clear_provider_key("provider_key_openai");
    const auto a = card("c01"), b = card("c02");
    const auto o = call("vocab_generate_examples_batch", json{{"cardIds", {a, b}}});
    ASSERT_FALSE(o.ok);
    const std::string text = o.value.get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(queued(), (std::vector<std::string>{a, b}));
    const auto all = events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["running"], false);
    EXPECT_EQ(all[0]["error"], text);
    EXPECT_EQ(all[0]["total"], 0);
    EXPECT_EQ(vendor_.count(), 0u);
    // The same stop for a resume of those cards.
    const auto again = call("vocab_resume_example_queue", json{{"mediaId", video_}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, text);
}

TEST_F(ExampleBatch, NeverMoreThanTwoGenerationsAtOnce) {
    std::vector<std::string> ids;
    for (int i = 1; i <= 7; ++i)
        ids.push_back(card("c0" + std::to_string(i)));
    std::atomic<int> now{0}, most{0}, begun{0};
    script_ = [&](const std::string &w) {
        return after(sentence(w), [&] {
            const int n = ++now;
            ++begun;
            int seen = most.load();
            while (n > seen && !most.compare_exchange_weak(seen, n)) {
            }
            // Each waits for a second one beside it (unless none is left to come), then stays a
            // moment in which a third would show.
            test::eventually([&] { return now >= 2 || begun == 7; }, 10s);
            std::this_thread::sleep_for(30ms);
            --now;
        });
    };
    ok("vocab_generate_examples_batch", {{"cardIds", ids}});
    EXPECT_EQ(wait_stopped()["done"], 7);
    EXPECT_EQ(most.load(), 2);
}

TEST_F(ExampleBatch, AnOlderClaimsGuardLeavesANewerRunRunning) {
    auto &registry = state_->batch_progress;
    const auto first = batch::claim_if_idle(registry, video_);
    ASSERT_TRUE(first);
    EXPECT_FALSE(batch::claim_if_idle(registry, video_)); // one worker per media file
    batch::close_out(app_.app, registry, video_, std::string("stopped"));
    const auto second = batch::claim_if_idle(registry, video_);
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *first);
    { batch::ClaimGuard late(app_.app, registry, video_, *first); }
    EXPECT_TRUE(progress()->running);
    const auto before = events().size();
    { batch::ClaimGuard own(app_.app, registry, video_, *second); }
    EXPECT_FALSE(progress()->running);
    EXPECT_EQ(progress()->error, std::nullopt);
    EXPECT_EQ(events().size(), before + 1);
}

// What the exit does before the shared state goes: the run lets go of the registry at once, its
// last event says it stopped, and the cards still in flight end their requests instead of waiting
// for the answers: nothing is stored, and every card stays queued for the next start.
TEST_F(ExampleBatch, AStopSaysStoppedAndCutsTheCardsInFlight) {
    const auto a = card("c01"), b = card("c02"), c = card("c03");
    Gate gate;
    script_ = [&](const std::string &w) {
        return after(w == "qzc02" ? no_text() : sentence(w), [&] { gate.wait(); });
    };
    ok("vocab_generate_examples_batch", json{{"cardIds", {a, b, c}}});
    ASSERT_TRUE(vendor_.wait_for(2));
    batch::stop_runs(state_->batch_progress);
    const auto before = *progress();
    EXPECT_EQ(before.running, false);
    EXPECT_EQ(before.error, std::string(batch::kStopped));
    EXPECT_EQ(events().back(), json(nlohmann::ordered_json(before)));
    const auto sent = events().size();
    gate.open();
    ASSERT_TRUE(batch::wait_idle(10s));
    EXPECT_EQ(*progress(), before); // the registry is not touched again
    EXPECT_EQ(events().size(), sent);
    EXPECT_FALSE(db::vocab_get_card(db(), a).generated_sentence.value_or("").size() > 0);
    EXPECT_EQ(queued(), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(vendor_.count(), 2u);
}

TEST_F(ExampleBatch, RefusedRequestsQueueNothing) {
    const auto other = test::add_video(db(), "/media/other.mp4");
    const auto a = card("c01"), b = card("c02", other);
    const auto mixed = call("vocab_generate_examples_batch", json{{"cardIds", {a, b}}});
    EXPECT_FALSE(mixed.ok);
    EXPECT_EQ(mixed.value, std::string(batch::kMixedMedia));
    const auto none = call("vocab_generate_examples_batch", json{{"cardIds", json::array()}});
    EXPECT_EQ(none.value, std::string(batch::kNoCards));
    const auto unknown = call("vocab_generate_examples_batch", json{{"cardIds", {a, "nope"}}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(queued(other).empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(ExampleBatch, DeletedCardsLeaveTheQueueOrFailWithTheDatabaseText) {
    const auto a = card("c01"), b = card("c02"), c = card("c03");
    std::string missing_text;
    try {
        db::vocab_get_card(db(), "absent");
    } catch (const std::exception &e) {
        missing_text = e.what();
    }
    std::once_flag once;
    script_ = [&](const std::string &w) {
        // The drain has taken all three; the third is deleted before its turn comes.
        std::call_once(once, [&] {
            db().locked_conn()->execute("DELETE FROM vocab_cards WHERE card_id = ?1", c);
        });
        return sentence(w);
    };
    ok("vocab_generate_examples_batch", {{"cardIds", {a, b, c}}});
    const auto last = wait_stopped();
    EXPECT_EQ(last["total"], 3);
    EXPECT_EQ(last["done"], 2);
    EXPECT_EQ(last["failedCardIds"], (json{c}));
    EXPECT_TRUE(queued().empty());

    // Deleted while only queued: the row goes with the card.
    const auto d = card("c04");
    db::vocab_example_queue_push(db(), video_, {d}, 1);
    db().locked_conn()->execute("DELETE FROM vocab_cards WHERE card_id = ?1", d);
    EXPECT_TRUE(queued().empty());
    // The per-card step answers a card it cannot read with the database's own text.
    EXPECT_EQ(vocabulary::generate_example_for_card(db(), "absent", 0.6f), missing_text);
}

TEST_F(ExampleBatch, AnUnreadableQueueStopsTheRunWithItsText) {
    const auto a = card("c01");
    script_ = [&](const std::string &w) {
        // The queue becomes unreadable while the card is written.
        db().locked_conn()->execute_batch(
            "ALTER TABLE vocab_example_queue RENAME TO vocab_example_queue_hidden");
        return sentence(w);
    };
    ok("vocab_generate_examples_batch", {{"cardIds", {a}}});
    const auto last = wait_stopped();
    ASSERT_TRUE(last["error"].is_string());
    EXPECT_NE(last["error"].get<std::string>().find("vocab_example_queue"), std::string::npos);
    EXPECT_EQ(last["running"], false);
    db().locked_conn()->execute_batch(
        "ALTER TABLE vocab_example_queue_hidden RENAME TO vocab_example_queue");
    // The card whose row could not be removed is still there for a resume.
    EXPECT_EQ(queued(), (std::vector<std::string>{a}));
}

TEST_F(ExampleBatch, CardsMissingAnExample) {
    const auto a = card("c01"), b = card("c02");
    db::vocab_set_generated_sentence(db(), a, "Done already.", std::nullopt, 5);
    EXPECT_EQ(ok("vocab_cards_missing_example", {{"videoId", video_}}), (json{b}));
}

// ---- non-words -----------------------------------------------------------------------------

TEST_F(ExampleBatch, NonwordsGoInBatchesOfFifty) {
    std::vector<std::string> words;
    for (int i = 0; i < 120; ++i)
        words.push_back("w" + std::to_string(i));
    words[3] = "Kung";
    words[110] = "w7"; // a word of two batches, flagged in both
    vendor_.push(reply::openai_text("[\"kung\", \"w7\", \"zebra\"]"));
    vendor_.push(reply::openai_text("<think>hm</think>[\"W60\", \"w7\"]"));
    vendor_.push(reply::openai_text("[\"w119\", \"w60\", \"w7\"]"));
    EXPECT_EQ(ok("vocab_classify_nonwords", {{"lemmas", words}}),
              (json{"kung", "w119", "w60", "w7"}));
    ASSERT_EQ(vendor_.count(), 3u);
    const auto chunks = vocabulary::nonword::chunk_lemmas(words, 50);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto body = vendor_.body(i);
        ASSERT_EQ(body["messages"].size(), 1u);
        EXPECT_EQ(body["messages"][0]["role"], "user");
        EXPECT_EQ(reply::last_user_text(body),
                  vocabulary::nonword::build_nonword_prompt(chunks[i]));
        EXPECT_EQ(body["max_tokens"], 2000);
        EXPECT_EQ(body["temperature"], 0.0);
        EXPECT_FALSE(body.contains("response_format"));
    }
}

TEST_F(ExampleBatch, NonwordFailuresReturnNoPartialList) {
    // No words: no provider is needed and nothing is sent.
    llm_provider::config::clear_provider_key("provider_key_openai");
    EXPECT_EQ(ok("vocab_classify_nonwords", {{"lemmas", json::array()}}), json::array());
    llm_provider::config::set_provider_key("provider_key_openai", "sk-test");

    // Cut off at the token limit: refused even though the array is whole.
    vendor_.push(reply::openai_text("[\"a\"]", "length"));
    EXPECT_EQ(
        call("vocab_classify_nonwords", json{{"lemmas", std::vector<std::string>{"a"}}}).value,
        std::string(vocabulary::nonword::kCutOff));
    vendor_.push(reply::openai_text(std::nullopt));
    EXPECT_EQ(
        call("vocab_classify_nonwords", json{{"lemmas", std::vector<std::string>{"a"}}}).value,
        std::string(vocabulary::nonword::kEmptyReply));

    std::vector<std::string> words(120, "a");
    vendor_.push(reply::openai_text("[\"a\"]"));
    vendor_.push(reply::openai_text("[\"a\"]"));
    vendor_.push(reply::openai_text("no list at all"));
    const auto o = call("vocab_classify_nonwords", json{{"lemmas", words}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, std::string(vocabulary::nonword::kNoArray));
    EXPECT_EQ(vendor_.count(), 5u);
}

} // namespace
} // namespace lumora::commands
