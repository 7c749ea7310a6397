// The process module: start failures, capture, streaming, standard input, and that every child
// is killed and reaped by its owner, with whatever it started in its group.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "support/scripted_program.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"

using namespace lumora;
using namespace std::chrono_literals;
using process::Stdio;
namespace fs = std::filesystem;

namespace {

// Starts a shell that records its own pid and a background sleeper's pid in `pids`, then waits.
std::unique_ptr<process::Child> shell_with_sleeper(const fs::path &pids, bool own_group) {
    return process::Child::spawn(
        "sh",
        {"-c", "sleep 60 & echo $$ $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; wait", pids.string()},
        {.in = Stdio::null, .out = Stdio::null, .err = Stdio::null, .own_group = own_group});
}

std::pair<pid_t, pid_t> read_pids(const fs::path &pids) {
    for (int i = 0; i < 500 && !fs::exists(pids); ++i)
        std::this_thread::sleep_for(10ms);
    std::istringstream in(test::read_file(pids));
    pid_t shell = 0, sleeper = 0;
    in >> shell >> sleeper;
    return {shell, sleeper};
}

struct ProcessFixture : ::testing::Test {
    const test::TempDir dir_tmp{"lumora-process"};
    const std::filesystem::path &dir = dir_tmp.path();
    ~ProcessFixture() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

} // namespace

TEST_F(ProcessFixture, StartFailuresCarryTheReason) {
    struct Case {
        std::string program;
        int err;
    };
    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    const std::vector<Case> cases{
        {(dir / "missing").string(), ENOENT},
        {"lumora-no-such-program", ENOENT}, // a bare name is searched on PATH, and not found
        {(dir / "not-executable").string(), EACCES},
    };
    for (const auto &c : cases) {
        try {
            process::capture(c.program, {});
            ADD_FAILURE() << c.program;
        } catch (const std::system_error &e) {
            EXPECT_EQ(e.code().value(), c.err) << c.program;
        }
    }
    // The reason's text is what callers put after their own prefix.
    EXPECT_EQ(test::error_of([&] { process::Child::spawn((dir / "missing").string(), {}); }),
              "No such file or directory");
}

TEST(Process, CaptureCollectsBothOutputsAndHowItEnded) {
    struct Case {
        std::string script;
        std::string out, err;
        int code, signal;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"printf out; printf err >&2", "out", "err", 0, 0, "exit status: 0"},
        {"printf 'a\\0b'; exit 3", std::string("a\0b", 3), "", 3, 0, "exit status: 3"},
        {"printf partial; kill -TERM $$", "partial", "", 0, SIGTERM, "signal: 15 (SIGTERM)"},
        // Standard input is empty, not this process's own.
        {"cat; echo done", "done\n", "", 0, 0, "exit status: 0"},
    };
    for (const auto &c : cases) {
        process::Output out = process::capture("sh", {"-c", c.script});
        EXPECT_EQ(out.stdout_text, c.out) << c.script;
        EXPECT_EQ(out.stderr_text, c.err) << c.script;
        EXPECT_EQ(out.status.code, c.code) << c.script;
        EXPECT_EQ(out.status.signal, c.signal) << c.script;
        EXPECT_EQ(out.success(), c.code == 0 && c.signal == 0) << c.script;
        EXPECT_EQ(out.status.display(), c.shown) << c.script;
    }
    // Far more than a pipe holds on each stream at once: neither side stalls.
    process::Output big = process::capture(
        "sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' o & head -c 3000000 /dev/zero | "
                     "tr '\\0' e >&2; wait"});
    EXPECT_EQ(big.stdout_text, std::string(3000000, 'o'));
    EXPECT_EQ(big.stderr_text, std::string(3000000, 'e'));
}

TEST(Process, StreamingHandsOverPiecesAndKillsTheProgramWhenTheReaderFails) {
    std::string seen;
    process::ExitStatus st = process::stream_stdout(
        "sh", {"-c", "printf abc; echo noise >&2; exit 4"},
        [&](const std::uint8_t *d, std::size_t n) { seen.append(d, d + n); });
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(st.code, 4);

    // An endless producer: the reader's failure ends it, and nothing is left behind.
    pid_t producer = 0;
    std::size_t pieces = 0;
    EXPECT_THROW(process::stream_stdout("sh", {"-c", "echo $$; exec yes"},
                                        [&](const std::uint8_t *d, std::size_t n) {
                                            if (producer == 0)
                                                producer = std::stoi(std::string(d, d + n));
                                            if (++pieces == 3)
                                                throw std::runtime_error("enough");
                                        }),
                 std::runtime_error);
    ASSERT_GT(producer, 0);
    EXPECT_TRUE(test::process_reaped(producer)) << "killed and reaped, not a zombie";
}

TEST(Process, StandardInputPipeAndNoSigpipe) {
    auto cat = process::Child::spawn("cat", {}, {.in = Stdio::pipe, .out = Stdio::pipe});
    std::future<std::string> out =
        std::async(std::launch::async, [&] { return process::read_to_end(cat->stdout_fd()); });
    cat->write_stdin("line one\n");
    cat->write_stdin(std::string(200000, 'x')); // more than a pipe holds: cat reads meanwhile
    cat->close_stdin();
    EXPECT_EQ(out.get(), "line one\n" + std::string(200000, 'x'));
    EXPECT_TRUE(cat->wait().success());

    // A child that never reads: writing answers EPIPE, and this process lives on.
    auto deaf = process::Child::spawn("true", {}, {.in = Stdio::pipe});
    deaf->wait();
    try {
        deaf->write_stdin("anyone?");
        FAIL();
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EPIPE);
    }
}

// This process's own input holds a "q" (as a terminal or a parent's pipe may): no child started
// without an input pipe ever sees it, whichever routine started it.
TEST(Process, ChildrenReadNothingOfThisProcesssInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "q\n", 2), 2);
    ::close(fds[1]);
    const int saved = ::dup(0);
    ASSERT_EQ(::dup2(fds[0], 0), 0);
    ::close(fds[0]);
    const auto captured = process::capture("cat", {});
    auto child = process::Child::spawn("cat", {}, {.out = Stdio::pipe});
    const std::string streamed = process::read_to_end(child->stdout_fd());
    child->wait();
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(captured.stdout_text, "");
    EXPECT_TRUE(captured.success());
    EXPECT_EQ(streamed, "");
}

TEST_F(ProcessFixture, PipeEndsAreNotInheritedByOtherChildren) {
    auto first = process::Child::spawn("sleep", {"60"}, {.out = Stdio::pipe, .err = Stdio::pipe});
    process::Output listing = process::capture("sh", {"-c", "ls /proc/$$/fd"});
    std::istringstream in(listing.stdout_text);
    std::vector<int> fds;
    for (int fd; in >> fd;)
        fds.push_back(fd);
    ASSERT_FALSE(fds.empty()) << listing.stderr_text;
    for (int ours : {first->stdout_fd(), first->stderr_fd()})
        EXPECT_EQ(std::count(fds.begin(), fds.end(), ours), 0) << ours;
}

TEST_F(ProcessFixture, KillAndReapTakesTheGroupAndLeavesNoZombie) {
    auto child = shell_with_sleeper(dir / "pids", true);
    auto [shell, sleeper] = read_pids(dir / "pids");
    ASSERT_EQ(shell, child->pid());
    EXPECT_TRUE(child->has_process());
    EXPECT_EQ(child->try_wait(), std::nullopt);

    // A waiter in another thread does not hold back the kill.
    auto waiter = std::async(std::launch::async, [&] { return child->wait(); });
    std::this_thread::sleep_for(50ms);
    const auto asked = std::chrono::steady_clock::now();
    child->kill_and_reap();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s); // not the sleeper's minute
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get().signal, SIGKILL);
    EXPECT_FALSE(child->has_process());
    EXPECT_EQ(child->try_wait()->signal, SIGKILL);
    EXPECT_TRUE(test::process_reaped(shell)) << "reaped at once, not a zombie";
    EXPECT_TRUE(test::process_ends(sleeper)) << "the group went with it";
}

// A helper that took a session of its own (as a confining launcher's namespace does) is out of
// the group's reach: the kill still takes it, and it has ended by the time the kill returns.
TEST_F(ProcessFixture, KillAndReapTakesHelpersInSessionsOfTheirOwn) {
    const fs::path pids = dir / "pids";
    auto child = process::Child::spawn(
        "sh",
        {"-c", "setsid sleep 60 & echo $$ $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; wait",
         pids.string()},
        {.in = Stdio::null, .out = Stdio::null, .err = Stdio::null, .own_group = true});
    auto [shell, helper] = read_pids(pids);
    ASSERT_EQ(shell, child->pid());
    // The helper has left the group before the kill is asked for.
    for (int i = 0; i < 500 && ::getsid(helper) != helper; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::getsid(helper), helper);
    child->kill_and_reap();
    EXPECT_TRUE(test::process_ended(helper)) << "the helper outlived the kill";
}

// A program's name may hold what the fields after it look like: the parent is read after the
// name's last parenthesis. A process that is gone has no stat.
TEST_F(ProcessFixture, TheStatOfAProcessNamedLikeItsFields) {
    const fs::path odd = dir / "x) R 1 (y";
    fs::copy_file("/bin/sleep", odd);
    fs::permissions(odd, fs::perms::owner_exec, fs::perm_options::add);
    auto child = process::Child::spawn(odd.string(), {"60"});
    const auto stat = process_identity::stat_of(child->pid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent, ::getpid());
    EXPECT_FALSE(stat->start_time.empty());
    const pid_t pid = child->pid();
    child.reset();
    EXPECT_FALSE(process_identity::stat_of(pid));
}

TEST_F(ProcessFixture, OwnersKillAndReapWhatStillRuns) {
    // A child owned alone: its owner's end takes it and its group.
    pid_t shell = 0, sleeper = 0;
    {
        auto child = shell_with_sleeper(dir / "pids", true);
        std::tie(shell, sleeper) = read_pids(dir / "pids");
    }
    EXPECT_TRUE(test::process_reaped(shell));
    EXPECT_TRUE(test::process_ends(sleeper));

    // A set of children: finished ones are collected, the rest go with the set, even while
    // someone else still holds a reference.
    std::shared_ptr<process::Child> holder;
    {
        process::ChildSet set;
        std::shared_ptr<process::Child> done = process::Child::spawn("true", {});
        holder = process::Child::spawn("sleep", {"60"});
        set.add(done);
        set.add(holder);
        EXPECT_TRUE(done->wait().success());
        set.collect();
        EXPECT_EQ(set.size(), 1u);
    }
    EXPECT_FALSE(holder->has_process());
    EXPECT_TRUE(test::process_reaped(holder->pid()));

    // A detached program is reaped by the module, not left a zombie.
    process::spawn_detached("sh", {"-c", "echo $$ > \"$0\"", (dir / "detached").string()});
    for (int i = 0; i < 500 && test::read_file(dir / "detached").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    const pid_t detached = std::stoi(test::read_file(dir / "detached"));
    for (int i = 0; i < 300 && !test::process_reaped(detached); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(test::process_reaped(detached));
}

// Every child is forked by the module's own thread, so the thread that asked may end: the child
// runs on, and dies only with the process, however that is killed. One started not to die with
// it outlives it.
namespace {
// The host of the test below: two sleepers started from a thread that then ends, one tied to
// this process and one not, their process ids on standard output; then it waits to be killed.
LUMORA_TEST_CHILD(process_host_of_sleepers) {
    pid_t pids[2] = {0, 0};
    std::thread([&] {
        auto tied = process::Child::spawn("sleep", {"60"}, {.out = process::Stdio::null});
        auto free = process::Child::spawn("sleep", {"60"},
                                          {.out = process::Stdio::null, .die_with_parent = false});
        pids[0] = tied->pid();
        pids[1] = free->pid();
        // Left running: the test process checks what becomes of them.
        (void)tied.release();
        (void)free.release();
    }).join();
    const std::string line = std::to_string(pids[0]) + " " + std::to_string(pids[1]) + "\n";
    (void)!::write(1, line.data(), line.size());
    ::pause();
    return 0;
}
} // namespace

TEST_F(ProcessFixture, ChildrenDieWithTheProcessNotWithTheThreadThatStartedThem) {
    auto host = test::spawn_child("process_host_of_sleepers", {}, {.out = process::Stdio::pipe});
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(host->stdout_fd(), &c, 1) == 1)
        line += c;
    pid_t pids[2] = {0, 0};
    std::istringstream(line) >> pids[0] >> pids[1];
    ASSERT_GT(pids[0], 0) << line;
    ASSERT_GT(pids[1], 0) << line;
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(test::process_ended(pids[0])) << "the starting thread's end took it";

    host->kill_and_reap();
    EXPECT_TRUE(test::process_ends(pids[0])) << "it outlived the killed host";
    EXPECT_FALSE(test::process_ended(pids[1]));
    ::kill(pids[1], SIGKILL);
    EXPECT_TRUE(test::process_ends(pids[1]));
}

TEST(Process, LimitsEndARunAndSayWhy) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> asked{false};
    std::thread asker([&] {
        std::this_thread::sleep_for(100ms);
        asked = true;
    });
    struct Case {
        const char *name;
        process::Limits limits;
        std::string thrown;
    };
    std::atomic<int> looks{0};
    const Case cases[] = {
        {"fixed",
         {.time_limit = process::fixed(100ms)},
         "sleep ran longer than its time limit of 0.1 s and was stopped"},
        {"stop", {.stop = [&] { return asked.load(); }}, "sleep was stopped"},
        // A limit learnt while the program runs applies from the run's start.
        {"learnt",
         {.time_limit = [&]() -> std::optional<std::chrono::milliseconds> {
             return ++looks > 5 ? std::optional(50ms) : std::nullopt;
         }},
         "sleep ran longer than its time limit of 0.05 s and was stopped"},
    };
    for (const auto &c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(test::error_of([&] { process::capture("/bin/sleep", {"30"}, c.limits); }),
                  c.thrown)
            << c.name;
        EXPECT_LT(Clock::now() - start, 5s) << c.name;
    }
    asker.join();

    // Each way of running holds to them, and kills and reaps what it ended.
    pid_t producer = 0;
    EXPECT_THROW(process::stream_stdout("sh", {"-c", "echo $$; exec yes"},
                                        [&](const std::uint8_t *d, std::size_t n) {
                                            if (producer == 0)
                                                producer = std::stoi(std::string(d, d + n));
                                        },
                                        {.time_limit = process::fixed(200ms)}),
                 process::TimedOut);
    ASSERT_GT(producer, 0);
    EXPECT_TRUE(test::process_reaped(producer));
    auto child = process::Child::spawn("sleep", {"30"});
    EXPECT_THROW(child->wait({.time_limit = process::fixed(50ms)}), process::TimedOut);
    EXPECT_FALSE(child->has_process());

    // A run that ends in time is not touched.
    auto out = process::capture("echo", {"in time"}, {.time_limit = process::fixed(10s)});
    EXPECT_EQ(out.stdout_text, "in time\n");
    EXPECT_TRUE(out.success());
}

TEST_F(ProcessFixture, TheExitWorkKillsEveryChildWithItsGroup) {
    auto grouped = shell_with_sleeper(dir / "pids", true);
    auto [shell, sleeper] = read_pids(dir / "pids");
    auto plain = process::Child::spawn("sleep", {"60"});
    // Kept from the exit work by its owner; still killed when this process ends.
    auto kept = process::Child::spawn("sleep", {"60"}, {.killed_at_exit = false});
    process::kill_all_children();
    EXPECT_EQ(grouped->wait().signal, SIGKILL);
    EXPECT_EQ(plain->wait().signal, SIGKILL);
    EXPECT_FALSE(kept->try_wait().has_value()) << "a process kept from the exit work was killed";
    kept->kill_and_reap();
    EXPECT_TRUE(test::process_ends(sleeper)) << "the group went too";
    EXPECT_TRUE(test::process_reaped(shell));
}
