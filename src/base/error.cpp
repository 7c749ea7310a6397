/*
 * Keeps an error's causes as a flat list of texts, outermost first.
 */
#include "base/error.hpp"

namespace lumora {

std::string Error::chain() const {
    std::string out = what();
    for (const auto &c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

Error Error::with_context(std::string message, const std::exception &cause) {
    std::vector<std::string> causes;
    causes.emplace_back(cause.what());
    if (auto *e = dynamic_cast<const Error *>(&cause)) {
        // A wrapped Error passes on its own causes, so the chain survives; other exceptions give
        // only their what().
        causes.insert(causes.end(), e->causes().begin(), e->causes().end());
    }
    return Error(std::move(message), std::move(causes));
}

} // namespace lumora
