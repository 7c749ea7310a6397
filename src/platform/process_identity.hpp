#pragma once
// Who owns a record that several processes share (the desktop and each `lumora-cli` call open the
// same database): a text naming this boot, the process id and the process's start time, so that a
// later process can tell whether the owner still runs. The start time tells a reused process id
// from the owner; the boot id tells a restart of the machine.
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

// This process's owner text.
const std::string &self();

// The owner text of a running process, or none when there is no such process.
std::optional<std::string> of(pid_t pid);

// Whether the process the text names still runs (a zombie does not). A text this module did not
// make names no running process.
bool alive(std::string_view owner);

} // namespace lumora::process_identity
