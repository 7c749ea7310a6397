// lumora-cli: the same core without a display. `invoke NAME [JSON]` runs the setup step, calls one
// command through the registry and prints its result (JSON on one line; a byte reply as its raw
// bytes); `commands` lists the table. The JSON may also come from standard input ("-") or a file
// ("@FILE"), for arguments longer than the command line takes.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/exit_watchdog.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/outside_files.hpp"
#include "base/private_temp_dir.hpp"
#include "base/runtime.hpp"
#include "commands/error.hpp"
#include "host/headless.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "platform/process.hpp"
#include "search/text_embed/text_embed.hpp"
#include "words/example_batch.hpp"
#include "words/sentence_gen.hpp"

namespace {
constexpr int kUsageError = 2;

// Where the command's answer and a termination request meet: the main thread waits for whichever
// comes first. Never destroyed: the watcher thread may still look at it while the program ends.
struct Ending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<lumora::commands::Outcome> outcome;
    int signal = 0;
};
Ending &ending() {
    static auto *e = new Ending;
    return *e;
}

// Ends the program by `sig` as the default action would, once the children are killed with their
// groups (their parent-death signal reaches only the children themselves) and the private
// temporary folders still held are removed.
[[noreturn]] void end_by_signal(int sig) {
    lumora::process::kill_all_children();
    lumora::remove_held_private_temp_dirs();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);
}

// Termination requests are taken by a watcher thread with sigwait, so no handler runs anything:
// the first wakes the main thread, which runs the ordered exit and then ends by that signal; a
// second one, while the exit is under way, ends the program at once. Called before any thread
// starts, so that every thread leaves these signals to the watcher.
void watch_termination() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        {
            std::lock_guard lock(ending().mu);
            ending().signal = sig;
        }
        ending().cv.notify_all();
        while (sigwait(&set, &sig) != 0) {
        }
        end_by_signal(sig);
    }).detach();
}

// Arguments longer than this are refused: far above any command's real arguments, and an endless
// stream or a huge file must not grow the process until it is killed.
constexpr std::uint64_t kMaxArgumentBytes = 268'435'456;

// The arguments as given: "-" reads standard input to its end, "@FILE" reads FILE (a regular file
// only: a FIFO would wait, a device never end), anything else is the JSON text itself (neither
// form is valid JSON, so no text is taken for the wrong one). Both are read up to the cap.
std::optional<std::string> argument_text(const std::string &given, std::string &error) {
    if (given == "-") {
        std::string text;
        char buf[65536];
        while (true) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<std::size_t>(n));
                if (text.size() > kMaxArgumentBytes) {
                    error = fmt::format("cannot read the arguments from standard input: more "
                                        "than {} MB",
                                        kMaxArgumentBytes / 1'048'576);
                    return std::nullopt;
                }
            } else if (n == 0) {
                return text;
            } else if (errno != EINTR) {
                error = std::string("cannot read the arguments from standard input: ") +
                        std::strerror(errno);
                return std::nullopt;
            }
        }
    }
    if (given.size() > 1 && given.front() == '@') {
        const std::string path = given.substr(1);
        try {
            return lumora::outside_files::read_regular(path, kMaxArgumentBytes);
        } catch (const std::exception &e) {
            error = "cannot read the arguments from " + path + ": " + e.what();
            return std::nullopt;
        }
    }
    return given;
}

int termination_signal() {
    std::lock_guard lock(ending().mu);
    return ending().signal;
}

// How long a call waits, after its answer, for the work its command started: long enough for a
// few model requests, bounded so that a stalled one cannot hold a script for good.
constexpr std::chrono::milliseconds kFollowUpWait{60'000};
// Another bound in milliseconds (0 does not wait at all).
constexpr const char *kFollowUpWaitEnv = "LUMORA_CLI_WAIT_MS";

std::chrono::milliseconds follow_up_wait() {
    if (const char *v = std::getenv(kFollowUpWaitEnv)) {
        char *end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (end != v && *end == '\0' && n <= 3'600'000)
            return std::chrono::milliseconds(n);
    }
    return kFollowUpWait;
}

// Waits for the work a command leaves running behind its answer that ends on its own (a new
// card's sentence, an example batch's cards), until it is done, `deadline` passes or a
// termination request comes; sessions that run until they are stopped are not waited for. The
// names of what is left.
std::vector<std::string> wait_for_follow_up(lumora::App &app,
                                            std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    namespace batch = lumora::vocabulary::example_batch;
    // Short slices, so that a termination request is heard at once.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (true) {
        const auto until = std::min(deadline, Clock::now() + kSlice);
        const bool sentences = lumora::vocabulary::wait_for_sentences(until);
        const bool batches =
            sentences && batch::wait_idle(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::max(until - Clock::now(), Clock::duration{})));
        if (sentences && batches)
            return {};
        if (Clock::now() >= deadline || termination_signal() != 0) {
            std::vector<std::string> left;
            for (auto &name : app.work().running())
                if (name.rfind("card sentence ", 0) == 0 || name.rfind("example sentence ", 0) == 0)
                    left.push_back(std::move(name));
            if (!batches && sentences)
                left.emplace_back("example batches");
            return left;
        }
    }
}

// Writes the command's answer (standard output) or its failure (standard error), flushed; the
// exit code it calls for.
int print_outcome(const lumora::commands::Outcome &outcome) {
    using namespace lumora;
    if (outcome.ok && json_text::is_bytes(outcome.value)) {
        // Byte replies (waveform, pitch, spectrogram) are written to standard output as they
        // are, without a line break, so they can be redirected to a file.
        const auto &bytes = outcome.value.get_binary();
        std::cout.write(reinterpret_cast<const char *>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
        std::cout.flush();
        return 0;
    }
    if (outcome.ok) {
        std::cout << json_text::dump(outcome.value) << std::endl;
        return 0;
    }
    std::cerr << (outcome.value.is_string() ? outcome.value.get<std::string>()
                                            : outcome.value.dump())
              << std::endl;
    return 1;
}

// The one line saying what the exit is about to cut off: work that has a queue (a card's
// sentence, an example batch) is put back on it, for the next start of the desktop program or
// vocab_resume_example_queue.
void say_left_over(const std::vector<std::string> &left, bool interrupted,
                   std::chrono::milliseconds waited) {
    std::string names;
    for (const auto &n : left)
        names += (names.empty() ? "" : ", ") + lumora::logging::escape_line_breaks(n);
    const std::string why = interrupted ? std::string("interrupted")
                                        : fmt::format("still running after {} ms", waited.count());
    const std::string line =
        fmt::format("lumora-cli: {}; left for the next start: {}\n", why, names);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    lumora::logging::logger("lumora")->warn("headless call {}; left for the next start: {}", why,
                                            names);
}

// The ordered exit after a termination request; the pools are not joined, so work that would not
// stop cannot hold the end.
[[noreturn]] void end_after_request(lumora::App &app, int sig) {
    lumora::logging::logger("lumora")->info("termination signal {}: stopping", sig);
    lumora::exit_watchdog::arm(128 + sig, lumora::App::kStopWait + lumora::exit_watchdog::kBound);
    app.shutdown();
    lumora::logging::shutdown();
    end_by_signal(sig);
}
} // namespace

int main(int argc, char **argv) {
    using namespace lumora;
    CLI::App cli{"Lumora without a window"};
    cli.require_subcommand(1);
    auto *invoke = cli.add_subcommand("invoke", "call one command with JSON arguments");
    std::string name;
    std::string args_text = "{}";
    invoke->add_option("name", name, "command name")->required();
    invoke->add_option("json", args_text,
                       "arguments as a JSON object; - reads them from standard input, @FILE from "
                       "a file");
    auto *list = cli.add_subcommand("commands", "list every command and its kind");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = cli.exit(e);
        return rc == 0 ? 0 : kUsageError;
    }

    if (list->parsed()) {
        for (const auto &spec : main::command_table())
            std::cout << spec.name << ' ' << commands::kind_name(spec.kind) << '\n';
        return 0;
    }

    std::string read_error;
    const auto text = argument_text(args_text, read_error);
    if (!text) {
        std::cerr << read_error << '\n';
        return kUsageError;
    }
    auto args = nlohmann::json::parse(*text, nullptr, false);
    if (args.is_discarded()) {
        // A long text read from a file or a pipe is named, not echoed whole.
        std::cerr << "arguments are not valid JSON: "
                  << (text->size() > 200 ? text->substr(0, 200) + "..." : *text) << '\n';
        return kUsageError;
    }

    watch_termination();
    main::start_process({.console_to_stderr = true, .console = false});
    host::PrintingEventSink events(stderr);
    host::QueuedDialogs dialogs(stderr, host::QueuedDialogs::answers_from_env());
    host::HeadlessWindow window;
    int code = 0;
    {
        App app(events, dialogs, window);
        try {
            main::SetupOptions options;
            options.launch_upkeep = false;
            main::setup(app, options);
        } catch (const std::exception &e) {
            logging::logger("lumora")->error("Failed to setup app: {}", commands::display_text(e));
            std::cerr << "Failed to setup app: " << commands::display_text(e) << '\n';
            app.shutdown();
            exit_watchdog::arm(1);
            return 1;
        }
        if (auto c = window.exit_code()) {
            app.shutdown();
            exit_watchdog::arm(*c);
            return *c;
        }
        if (int sig = termination_signal())
            end_after_request(app, sig);

        commands::Registry registry(app, main::command_table());
        registry.dispatch_or_reject(commands::Call{name, std::move(args), [](commands::Outcome o) {
                                                       {
                                                           std::lock_guard lock(ending().mu);
                                                           ending().outcome = std::move(o);
                                                       }
                                                       ending().cv.notify_all();
                                                   }});
        commands::Outcome outcome;
        {
            std::unique_lock lock(ending().mu);
            ending().cv.wait(lock, [] { return ending().outcome || ending().signal != 0; });
            if (!ending().outcome) {
                const int sig = ending().signal;
                lock.unlock();
                end_after_request(app, sig);
            }
            outcome = std::move(*ending().outcome);
        }
        // The answer goes out first and whole: nothing after it (the wait for the work the
        // command started, the exit work, the exit's bound) can take it away.
        code = print_outcome(outcome);
        // The work the command started (a new card's sentence, a batch, a resumed queue) is
        // finished before the exit, within the wait's bound; an interrupt ends the wait at once.
        const auto wait = follow_up_wait();
        const auto left = wait_for_follow_up(app, std::chrono::steady_clock::now() + wait);
        if (!left.empty())
            say_left_over(left, termination_signal() != 0, wait);
        if (int sig = termination_signal())
            end_after_request(app, sig);
        // From here on nothing may keep the process from ending, the exit work included.
        exit_watchdog::arm(code, App::kStopWait + exit_watchdog::kBound);
        // Running work stopped and waited for, the exit hooks, then the states.
        app.shutdown();
        // Inside the App's life: states kept for work that would not stop go after it has ended.
        runtime::shutdown();
        // A model loaded by work that ended after the exit's stop goes now that no pool runs.
        text_embed::service().release();
    }
    logging::shutdown();
    return code;
}
