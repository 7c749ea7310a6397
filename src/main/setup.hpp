#pragma once
// The setup step shared by both hosts: everything that needs the application-data folder, the
// database or a shared state happens here, once, before the first command is served.
#include <functional>
#include <string>
#include <vector>

#include "base/app.hpp"

namespace lumora::main {

struct SetupOptions {
    std::vector<std::string> args; // command-line arguments after the program path
    bool hidden = false;
    // Builds the tray (the desktop host's); a failure ends the setup step. None without a display.
    std::function<void(App &)> build_tray;
};

void setup(App &app, const SetupOptions &options);

// Reads the environment files and starts logging; the first thing each host does.
struct LoggingTarget {
    bool console_to_stderr = false; // the headless host keeps standard output for results
    bool console = true;
};
void start_process(const LoggingTarget &target);

} // namespace lumora::main
