/*
 * Picks the text by the exception's dynamic type, with `what()` for types it does not know.
 */
#include "commands/error.hpp"

namespace lumora::commands {

std::string display_text(const std::exception &e) {
    if (auto *ce = dynamic_cast<const CommandError *>(&e))
        return ce->display();
    if (auto *ge = dynamic_cast<const Error *>(&e))
        return ge->message();
    return e.what();
}

} // namespace lumora::commands
