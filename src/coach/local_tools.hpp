#pragma once
// The coach's tools that act on the learner's own machine: a shell command run in the coach's
// working folder, and reading and writing a local text file. Whether a call may run at all was
// settled by the loop; these run what they are given, with the user's rights. Each answers its
// success text or throws lumora::Error with the text the model reads.
//
// Blocking: a shell command runs to its end (at most `BashLimits::time_limit`), so callers are on
// a worker thread. Several calls may run at once; they share the working folder and nothing else.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_places.hpp"

namespace lumora::llm {

// The coach's shell folder: "lumora_orchestrate" in the user's runtime folder ($XDG_RUNTIME_DIR),
// else "lumora_orchestrate-{uid}" in the temporary folder ($TMPDIR, else /tmp); kept between
// calls and turns, never emptied by the program. A command the learner approved by hand runs in
// a folder of its own beside it, "lumora_orchestrate_approved", so that what an unattended
// command leaves (a `json.py`, a `.git/config`) is never run by a command with more rights.
inline constexpr std::string_view kOrchestrateFolder = secret_places::kShellFolder;
inline constexpr std::string_view kApprovedFolder = secret_places::kApprovedShellFolder;

// Whether the learner saw this very command.
enum class ShellRun {
    // Allowed without a question (always-allow, a remembered call, a scheduled run): of the home
    // only the media, exports and user tool folders, read-only (secret_places::seen_unattended),
    // only the working folder writable, no network, no Unix socket.
    Unattended,
    // Approved by hand that one time: the home writable but for the secret places and the
    // start-up files there, and the network.
    Approved,
};
// The session-bus address the shell's commands get: one that leads nowhere.
inline constexpr std::string_view kNoSessionBus = "unix:path=/dev/null";
// A command longer than this runs from a script file rather than as an argument.
inline constexpr std::size_t kLongScriptBytes = 100 * 1024;
// What the model gets of a command's output and of a file, in characters.
inline constexpr std::size_t kBashResultChars = 4000;
inline constexpr std::size_t kReadFileChars = 8000;

struct BashLimits {
    // A command still running after this is killed with its whole process group.
    std::chrono::milliseconds time_limit = std::chrono::seconds(600);
    // Bytes kept of each output stream; the rest is read and dropped, so a flood of output
    // cannot exhaust memory (the model sees 4000 characters at most anyway).
    std::size_t stream_cap = std::size_t{1} << 20;
    // Raised from outside (the learner's cancel of the turn, the exit): the command is killed
    // with its whole process group at once, and the call throws kBashStopped.
    std::shared_ptr<std::atomic<bool>> stop;
};

inline constexpr std::string_view kBashStopped = "bash error: stopped with the turn";
// A command the program's exit cut short or killed.
inline constexpr std::string_view kBashClosing = "bash error: stopped: the program is closing";

// The working folder, created (mode 0700) when missing and made private when it is ours but
// open to others. Throws lumora::Error "bash error: ..." when the path is a link, not a folder,
// or belongs to another user: a folder of a predictable name in a shared place may have been
// planted there. Any other failure to create it is left to the command's start to report.
std::filesystem::path orchestrate_work_dir(ShellRun run = ShellRun::Unattended);

// Runs `command` with "/bin/bash -c" (a long one from a private script file) in the working
// folder of `run`, standard input closed, this program's own credentials left out of its
// environment and the session bus out of its reach: confined (platform/sandbox.hpp) as `run`
// says wherever bubblewrap can start, else as the learner's own program, which the loop asks
// about first. Answers the standard output, followed by
// "\n[stderr]: {stderr}" when standard error holds more than white space, cut to 4000 characters;
// the exit status is not reported. Throws lumora::Error "bash error: {reason}" when the shell
// cannot be started, sandbox::kCouldNotStart with bwrap's reason when its confinement could not
// be made, "bash error: timed out after {N} s" past the time limit, kBashClosing when the
// program's exit ended it and "bash error: killed (signal: ...)" when a signal did.
std::string execute_bash_cmd(const std::string &command, const BashLimits &limits = {},
                             ShellRun run = ShellRun::Unattended);

// Why shell commands cannot run confined here (bubblewrap missing or unable to start); none
// when they can.
std::optional<std::string> shell_confinement_problem();

// The first 8000 characters of the file at `path` (relative to this process's folder). Throws
// lumora::Error "read error: {reason}" for a missing or unreadable file, a folder, a FIFO or a
// device, and for a file that is not valid UTF-8 anywhere in it.
std::string read_local_file(const std::string &path);

// A new file is made whole through a temporary beside it; an existing one is rewritten in place,
// so it keeps its owner, permission bits, hard links and extended attributes (room for the whole
// content is claimed first where the file system can). A link is followed to the file it names;
// a link to nothing is refused, since where it would lead could not be checked. Missing parent
// folders are not created. Answers "Written {n} bytes to {path}"; throws lumora::Error
// "write error: {reason}".
std::string write_local_file(const std::string &path, std::string_view content);

} // namespace lumora::llm
