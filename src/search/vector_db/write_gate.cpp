/*
 * Lets writers of a folder run side by side but apart from a thread rewriting its table. Pass and
 * Hold find one State per folder: a Pass adds itself to its count, a Hold names its thread and
 * waits for that count to drop to 0. Each destructor undoes this and wakes the waiters.
 */
#include "search/vector_db/write_gate.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace lumora::vector_db {

namespace fs = std::filesystem;

struct WriteGate::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::thread::id> holder;
    std::size_t writers = 0; // past the gate
    std::size_t waiting = 0; // held back by it
};

namespace {

// One gate per folder for the life of the process: a store's folders are few.
std::shared_ptr<WriteGate::State> gate_of(const fs::path &folder) {
    static std::mutex registry_mutex;
    static std::unordered_map<std::string, std::shared_ptr<WriteGate::State>> registry;
    std::error_code ec;
    // Spellings such as a/./b and a/b must give one key, or two callers would wait on different
    // gates.
    fs::path key = fs::weakly_canonical(folder, ec);
    if (ec)
        key = fs::absolute(folder, ec).lexically_normal();
    std::lock_guard lock(registry_mutex);
    auto &slot = registry[key.string()];
    if (!slot)
        slot = std::make_shared<WriteGate::State>();
    return slot;
}

} // namespace

WriteGate::Pass::Pass(const fs::path &folder) : state_(gate_of(folder)) {
    std::unique_lock lock(state_->mutex);
    // Waiting here would block the holder on itself; counted_ stays false so the destructor leaves
    // writers alone.
    if (state_->holder == std::this_thread::get_id())
        return;
    if (state_->holder) {
        ++state_->waiting;
        state_->changed.wait(lock, [&] { return !state_->holder; });
        --state_->waiting;
    }
    ++state_->writers;
    counted_ = true;
}

WriteGate::Pass::~Pass() {
    if (!counted_)
        return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->writers;
    }
    state_->changed.notify_all();
}

WriteGate::Hold::Hold(const fs::path &folder) : state_(gate_of(folder)) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->holder; });
    // Named before the writers drain, so new ones queue up and the count can only fall. The
    // calling thread must own no counted Pass, or 0 is never reached.
    state_->holder = std::this_thread::get_id();
    state_->changed.wait(lock, [&] { return state_->writers == 0; });
}

WriteGate::Hold::~Hold() {
    {
        std::lock_guard lock(state_->mutex);
        state_->holder.reset();
    }
    state_->changed.notify_all();
}

std::size_t WriteGate::waiting(const fs::path &folder) {
    auto state = gate_of(folder);
    std::lock_guard lock(state->mutex);
    return state->waiting;
}

} // namespace lumora::vector_db
