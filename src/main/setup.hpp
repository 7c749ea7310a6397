#pragma once
// The setup step shared by both hosts: everything that needs the application-data folder, the
// database or a shared state happens here, once, before the first command is served.
#include <filesystem>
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
    // The launch's one-off upkeep of stored data (the lemma repair, the first fill of the keyword
    // search's index, the daily automatic backup), run in the background. A headless call leaves
    // it to the desktop: its exit would otherwise wait for work it never asked for.
    bool launch_upkeep = true;
};

void setup(App &app, const SetupOptions &options);

// What killed runs of this program left, older than an hour, removed: private folders in
// `temp_dir` (transcription, previews of plugins, ...), the recording tracks of conversations in
// `cache_dir`, unpacked plugin updates in the plugins' staging folder, the temporaries of
// skill saves and of the vector stores' flat copies. Nothing else is touched. Answers what went;
// the setup step runs it off the path of the first commands.
std::vector<std::filesystem::path> sweep_own_leftovers(const std::filesystem::path &data_dir,
                                                       const std::filesystem::path &temp_dir,
                                                       const std::filesystem::path &cache_dir,
                                                       std::filesystem::file_time_type now);

// Reads the environment files and starts logging; the first thing each host does.
struct LoggingTarget {
    bool console_to_stderr = false; // the headless host keeps standard output for results
    bool console = true;
};
void start_process(const LoggingTarget &target);

// Caps the allocator's heaps (unless the environment chose a number). Each thread that allocates
// otherwise gets a heap of its own, up to eight per core, and freed memory in the middle of one is
// kept: a spoken conversation, whose every turn allocates on several threads, grew by two to three
// times its recording tracks. Called by start_process, while the process has one thread.
void limit_allocator_heaps();

} // namespace lumora::main
