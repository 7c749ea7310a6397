#pragma once
// What /proc says of a process, and who owns a record that several processes share (the desktop
// and each `lumora-cli` call open the same database): a text naming this boot, the process id and
// the process's start time, so that a later process can tell whether the owner still runs. The
// start time tells a reused process id from the owner; the boot id tells a restart of the machine.
//
//   row.owner = process_identity::self();
//   ...
//   if (!process_identity::alive(row.owner)) mark_interrupted(row);
//
// Safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace lumora::process_identity {

// What /proc/{pid}/stat says of a process: fields 3 (state), 4 (parent) and 22 (start time, in
// clock ticks since boot as the kernel writes it). The name in field 2 may hold blanks and
// parentheses, so the fields are counted from its last ')'.
struct Stat {
    char state = '?';
    pid_t parent = -1;
    std::string start_time;
};

// The process's stat, none when there is no such process (also when it ends while read).
std::optional<Stat> stat_of(pid_t pid);

// A small file of /proc read whole; empty when it cannot be read. Unlike a file stream, whose
// buffer throws when the process behind the file ends while it is read, this never throws.
std::string read_proc_file(const std::string &path);

// This process's owner text.
const std::string &self();

// The owner text of a running process, or none when there is no such process.
std::optional<std::string> of(pid_t pid);

// Whether the process the text names still runs (a zombie does not). A text this module did not
// make names no running process.
bool alive(std::string_view owner);

} // namespace lumora::process_identity
