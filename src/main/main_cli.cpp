// lumora-cli: the same core without a display. `invoke NAME [JSON]` runs the setup step, calls one
// command through the registry and prints its result (JSON on one line; a byte reply as its raw
// bytes); `commands` lists the table.
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "commands/error.hpp"
#include "host/headless.hpp"
#include "main/command_table.hpp"
#include "main/setup.hpp"
#include "platform/process.hpp"

namespace {
constexpr int kUsageError = 2;

// A termination request ends the program as it would anyway, but the children are killed with
// their groups first (their parent-death signal reaches only the children themselves). Called
// before any thread starts, so that every thread leaves these signals to the waiting one.
void kill_children_on_termination() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        lumora::process::kill_all_children();
        std::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(sig);
    }).detach();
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
    invoke->add_option("json", args_text, "arguments as a JSON object");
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

    auto args = nlohmann::json::parse(args_text, nullptr, false);
    if (args.is_discarded()) {
        std::cerr << "arguments are not valid JSON: " << args_text << '\n';
        return kUsageError;
    }

    kill_children_on_termination();
    main::start_process({.console_to_stderr = true, .console = false});
    host::PrintingEventSink events(stderr);
    host::QueuedDialogs dialogs(stderr, host::QueuedDialogs::answers_from_env());
    host::HeadlessWindow window;
    int code = 0;
    {
        App app(events, dialogs, window);
        try {
            main::setup(app, {});
        } catch (const std::exception &e) {
            logging::logger("lumora")->error("Failed to setup app: {}", commands::display_text(e));
            std::cerr << "Failed to setup app: " << commands::display_text(e) << '\n';
            return 1;
        }
        if (auto c = window.exit_code())
            return *c;

        commands::Registry registry(app, main::command_table());
        std::promise<commands::Outcome> done;
        auto answer = done.get_future();
        registry.dispatch_or_reject(commands::Call{
            name, std::move(args), [&done](commands::Outcome o) { done.set_value(std::move(o)); }});
        auto outcome = answer.get();
        app.run_exit_hooks();
        if (outcome.ok && json_text::is_bytes(outcome.value)) {
            // Byte replies (waveform, pitch, spectrogram) are written to standard output as they
            // are, without a line break, so they can be redirected to a file.
            const auto &bytes = outcome.value.get_binary();
            std::cout.write(reinterpret_cast<const char *>(bytes.data()),
                            static_cast<std::streamsize>(bytes.size()));
            std::cout.flush();
        } else if (outcome.ok) {
            std::cout << json_text::dump(outcome.value) << std::endl;
        } else {
            std::cerr << (outcome.value.is_string() ? outcome.value.get<std::string>()
                                                    : outcome.value.dump())
                      << std::endl;
            code = 1;
        }
        app.states().clear();
    }
    runtime::shutdown();
    logging::shutdown();
    return code;
}
