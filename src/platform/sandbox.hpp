#pragma once
// Confinement by the kernel for programs that run code the learner did not write: the coach's
// shell commands and the tool servers that plugins bring. Each runs inside bubblewrap (`bwrap`,
// found on PATH) in mount and process namespaces of its own:
//
// - the system read-only, a private /tmp and /dev, a /proc of its own process namespace (so no
//   other process's environment or memory is readable);
// - the home as it is, except that the folders and files holding secrets are not there (an empty
//   folder stands in for a folder; for a file the null device, which cannot be opened on a mount
//   without devices) and the start-up and configuration files (shell
//   start files of every shell, session and desktop autostart, user services, launchers and file
//   associations, `~/bin` and `~/.local/bin`, package managers' settings) are read-only. A guarded
//   entry that does not exist cannot be created either: the folder that would hold it is mounted
//   read-only, its other entries writable again, so the top of the home takes no new entries;
// - no session bus, no runtime folder ($XDG_RUNTIME_DIR, /run/user), no keyring or agent socket;
// - the network as it is; no capabilities; a session of its own (no way to the terminal).
//
// The confined program runs under bwrap's first process of the namespace, which bwrap started
// in a session of its own and which dies with its parent. A Child with a group of its own kills
// that process along with bwrap and waits for it, which ends the whole process namespace,
// helpers that left the group included, before the kill returns.
//
// Blocking: `availability` may run bwrap once (a few milliseconds) per program path.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace lumora::sandbox {

// What a confined program may reach beyond what every confined program gets.
struct Policy {
    // Folders bound writable at their own paths (the shell's folder, a plugin's folder).
    std::vector<std::filesystem::path> writable{};
    // Files or folders bound read-only at their own paths (a script in a private folder).
    std::vector<std::filesystem::path> readable{};
    // Where the program starts; none keeps the caller's folder.
    std::optional<std::filesystem::path> cwd{};
};

// Whether programs can be confined here: the bwrap to use, or why not.
struct Availability {
    std::optional<std::filesystem::path> program;
    std::string problem; // when not usable: "bwrap: No permissions to create a new namespace..."
    bool usable() const { return program.has_value(); }
};

// Finds bwrap on PATH and tries it (the namespaces it needs, a trivial program run inside). A
// success is kept for that path for the life of the process; a failure is tried again next time.
Availability availability();

struct Launch {
    std::string program;
    std::vector<std::string> args;
};

// The start of `program` with `args` under `options`, confined by the usable bwrap `bwrap`:
// answers what to hand to process::Child::spawn and adjusts `options` (the runtime folder, the
// session bus and the agents' sockets taken out of the environment, TMPDIR the private /tmp).
// Reads the home and the guarded places now, so each start sees them as they are.
Launch confine(const std::filesystem::path &bwrap, const Policy &policy, const std::string &program,
               const std::vector<std::string> &args, process::Options &options);

} // namespace lumora::sandbox
