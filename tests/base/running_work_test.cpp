// The running-work registry and the one ordered exit built on it: everything is asked to stop
// before anything is waited for, the exit hooks run once the work has left, the states go last,
// and work that will not stop keeps the states alive instead of being freed under.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/app.hpp"
#include "base/running_work.hpp"
#include "support/recording_app.hpp"
#include "support/waits.hpp"

namespace lumora {
namespace {
using namespace std::chrono_literals;

// The order things happened in, from any thread.
struct Journal {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> read() {
        std::lock_guard lock(mu);
        return lines;
    }
};

struct Noted {
    Journal &journal;
    ~Noted() { journal.add("state released"); }
};

TEST(RunningWork, AsksEverythingFirstThenWaitsForWorkToLeave) {
    RunningWork work;
    std::atomic<bool> a_stop{false}, b_stop{false}, standing_stop{false};
    auto a = work.enter("a", [&] { a_stop = true; });
    auto b = work.enter("b", [&] { b_stop = true; });
    work.add_standing(
        "standing", [&] { standing_stop = true; },
        [&](std::chrono::steady_clock::time_point) { return standing_stop.load(); });
    // Each piece leaves only once it has been told; both are told before either is waited for.
    bool told = false;
    std::thread worker([&] {
        told = test::eventually([&] { return a_stop && b_stop; }, 20s);
        a.leave();
        b.leave();
    });
    work.stop_all();
    EXPECT_TRUE(work.wait_all(10s).empty());
    worker.join();
    EXPECT_TRUE(told);
    EXPECT_TRUE(standing_stop);
    // Work that comes too late is told at once and reports it.
    bool late_stop = false;
    auto late = work.enter("late", [&] { late_stop = true; });
    EXPECT_TRUE(late_stop);
    EXPECT_TRUE(late.stop_requested());
    EXPECT_EQ(work.running(), std::vector<std::string>{"late"});
}

TEST(RunningWork, NamesWhatDidNotStopInTime) {
    RunningWork work;
    auto stuck = work.enter("stuck");
    auto fine = work.enter("fine", [] {});
    fine.leave();
    work.add_standing("slow sessions", {}, [](auto) { return false; });
    work.stop_all();
    EXPECT_EQ(work.wait_all(20ms), (std::vector<std::string>{"stuck", "slow sessions"}));
}

TEST(AppShutdown, StopsTheWorkThenRunsTheHooksThenReleasesTheStates) {
    Journal journal;
    {
        test::RecordingApp host;
        host.app.states().manage(std::shared_ptr<Noted>(new Noted{journal}));
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto ticket = std::make_shared<RunningWork::Ticket>(
            host.app.work().enter("run", [stop] { stop->store(true); }));
        std::thread worker([&journal, stop, ticket] {
            if (!test::eventually([&] { return stop->load(); }))
                journal.add("never told");
            journal.add("work ended");
            ticket->leave();
        });
        host.app.add_exit_hook("flush", [&] { journal.add("hook"); });
        host.app.shutdown();
        worker.join();
        EXPECT_TRUE(host.app.torn_down());
        journal.add("after shutdown");
        host.app.shutdown(); // once only
    }
    EXPECT_EQ(journal.read(),
              (std::vector<std::string>{"work ended", "hook", "state released", "after shutdown"}));
}

TEST(AppShutdown, WorkThatWillNotStopKeepsTheStatesUntilTheAppGoes) {
    Journal journal;
    {
        test::RecordingApp host;
        host.app.states().manage(std::shared_ptr<Noted>(new Noted{journal}));
        auto stuck = host.app.work().enter("stuck");
        host.app.shutdown(20ms);
        EXPECT_FALSE(host.app.torn_down());
        EXPECT_NE(host.app.states().try_get<Noted>(), nullptr);
        journal.add("shutdown returned");
        stuck.leave();
    }
    EXPECT_EQ(journal.read(), (std::vector<std::string>{"shutdown returned", "state released"}));
}

} // namespace
} // namespace lumora
