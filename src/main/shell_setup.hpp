#pragma once
// The shell's own shared states (keep-awake, media session, opened files, picked files), the
// command-line media files, and the library check that the media schemes and server use.
#include "base/app.hpp"
#include "main/setup.hpp"
#include "shell/uri_schemes.hpp"

namespace lumora::main {

// Registers keep-awake, media session and opened files, queues the command-line media files and
// starts the media session worker.
void setup_shell_states(App &app, const SetupOptions &options);
// Registers the picked-files set.
void setup_picked_files(App &app);

// Whether the library knows a canonical path, looked up through the registered application state
// at each call; false before the setup step has registered it.
uri_schemes::KnownMedia library_check(App &app);

} // namespace lumora::main
