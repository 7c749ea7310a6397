#include "commands/state.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "words/example_batch_stop.hpp"

namespace lumora::commands {

AppState::AppState(db::Database database) : db(std::move(database)) {}

AppState::~AppState() {
    // Batch workers run detached; none may reach the registry once it is gone.
    vocabulary::example_batch::stop_runs(batch_progress);
    children_.kill_all();
    // Fields in their declared order, the database handle first.
    { auto released = std::move(db); }
    loudness_cache.clear();
    cancel_flag.reset();
    batch_progress.clear();
}

std::shared_ptr<process::Child> AppState::spawn_ffmpeg(const std::string &program,
                                                       const std::vector<std::string> &args) {
    using process::Stdio;
    std::shared_ptr<process::Child> child;
    try {
        child = process::Child::spawn(program, args, {.out = Stdio::null, .err = Stdio::pipe});
    } catch (const std::system_error &e) {
        throw Error(fmt::format("ffmpeg failed to start: {}", e.code().message()));
    }
    children_.add(child);
    return child;
}

void AppState::gc_children() { children_.collect(); }

std::size_t AppState::tracked_children() const { return children_.size(); }

} // namespace lumora::commands
