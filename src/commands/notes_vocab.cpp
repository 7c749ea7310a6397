#include "commands/notes_vocab.hpp"

#include "commands/table.hpp"
#include "html_md/html_md.hpp"

namespace lumora::commands::notes_vocab {

std::string study_note_html_to_markdown(const std::string &html) {
    return html_md::html_to_markdown(html);
}

} // namespace lumora::commands::notes_vocab

namespace lumora::commands {

std::vector<CommandSpec> notes_vocab_commands() {
    using namespace notes_vocab;
    return {
        {"study_note_html_to_markdown", Sync, FailureType::None,
         handler(&study_note_html_to_markdown, {"html"})},
    };
}

} // namespace lumora::commands
