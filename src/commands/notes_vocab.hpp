#pragma once
// Study-note commands of the vocabulary area.
#include <string>
#include <vector>

#include "commands/registry.hpp"

namespace lumora::commands::notes_vocab {

// A note's HTML as Markdown (html_md::html_to_markdown), unchanged.
std::string study_note_html_to_markdown(const std::string &html);

} // namespace lumora::commands::notes_vocab

namespace lumora::commands {

std::vector<CommandSpec> notes_vocab_commands();

} // namespace lumora::commands
