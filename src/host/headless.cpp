/*
 * Writes events and dialogs as lines of text and answers the dialogs from a queue. The three
 * dialog methods share one helper, which prints the request and then takes the front answer
 * without looking at its type. Answers must therefore be queued in the order in which the dialogs
 * appear.
 */
#include "host/headless.hpp"

#include <cstdlib>

#include "base/json_text.hpp"

namespace lumora::host {

// The line is built whole before the lock is taken and written in one call, so events emitted by
// several threads do not mix within a line.
void PrintingEventSink::emit(std::string_view name, const nlohmann::ordered_json &payload) {
    std::string line = "event ";
    line += name;
    line += ' ';
    json_text::append(line, payload);
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

std::deque<nlohmann::json> QueuedDialogs::answers_from_env() {
    std::deque<nlohmann::json> out;
    const char *v = std::getenv(kDialogAnswersEnv);
    if (!v || !*v)
        return out;
    // With exceptions turned off, invalid JSON yields a discarded value, which is not an array;
    // the queue then stays empty.
    auto parsed = nlohmann::json::parse(v, nullptr, false);
    if (parsed.is_array())
        for (auto &a : parsed)
            out.push_back(a);
    return out;
}

std::optional<nlohmann::json> QueuedDialogs::next(const char *kind, const nlohmann::json &shown) {
    std::lock_guard lock(mu_);
    std::string line = std::string("dialog ") + kind + " " + shown.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    if (answers_.empty())
        return std::nullopt;
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
}

std::optional<std::vector<std::string>> QueuedDialogs::open(const OpenDialogOptions &o) {
    auto a =
        next("open", {{"title", o.title}, {"multiple", o.multiple}, {"directory", o.directory}});
    // An answer of the wrong type counts as a dismissal, and it is used up all the same.
    if (!a || !a->is_array())
        return std::nullopt;
    std::vector<std::string> paths;
    // Entries that are not strings are skipped, so the result can be an empty list, which is
    // distinct from none.
    for (auto &p : *a)
        if (p.is_string())
            paths.push_back(p.get<std::string>());
    return paths;
}

std::optional<std::string> QueuedDialogs::save(const SaveDialogOptions &o) {
    auto a = next("save", {{"title", o.title}});
    if (!a || !a->is_string())
        return std::nullopt;
    return a->get<std::string>();
}

int QueuedDialogs::message(const MessageDialogOptions &o) {
    const char *kind = o.kind == MessageKind::Error     ? "error"
                       : o.kind == MessageKind::Warning ? "warning"
                                                        : "info";
    auto a =
        next("message",
             {{"title", o.title}, {"message", o.message}, {"kind", kind}, {"buttons", o.buttons}});
    if (!a || !a->is_number_integer())
        return -1;
    return a->get<int>();
}

} // namespace lumora::host
