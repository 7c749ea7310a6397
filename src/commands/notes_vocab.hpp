#pragma once
// Study-note commands of the vocabulary area, and the vocabulary list of a video.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "db/models.hpp"

namespace lumora::commands::notes_vocab {

// A note's HTML as Markdown (html_md::html_to_markdown), unchanged.
std::string study_note_html_to_markdown(const std::string &html);

// A video's words, most frequent first, with every moment each is spoken (db::get_vocabulary).
std::vector<db::models::VocabEntry> get_vocabulary(AppState &state, std::int64_t video_id);

} // namespace lumora::commands::notes_vocab

namespace lumora::commands {

std::vector<CommandSpec> notes_vocab_commands();

} // namespace lumora::commands
