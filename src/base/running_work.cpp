/*
 * Keeps a registry of work in progress, asks it to stop and waits for it to end. Entering adds a
 * record under a rising id, and the ticket handed back removes it and wakes the waiter. Tickets
 * and registry share one core, whose mutex guards the records and the stopping flag. Stops and
 * standing waits run with that mutex released, since they may call back in. At exit, stop_all()
 * comes before wait_all(), which by itself asks nothing to stop.
 */
#include "base/running_work.hpp"

#include <exception>
#include <utility>

#include "base/logging.hpp"

namespace lumora {

namespace {

// A stop that throws must not keep the others from being asked.
void call_stop(const RunningWork::Stop &stop, const std::string &name) {
    // Work may enter without a stop, and calling an empty std::function would throw.
    if (!stop)
        return;
    try {
        stop();
    } catch (const std::exception &e) {
        logging::logger("lumora")->warn("stopping {} failed: {}", name, e.what());
    } catch (...) {
        logging::logger("lumora")->warn("stopping {} failed", name);
    }
}

} // namespace

RunningWork::RunningWork() : core_(std::make_shared<Core>()) {}

RunningWork::Ticket::Ticket(Ticket &&other) noexcept
    : core_(std::move(other.core_)), id_(std::exchange(other.id_, 0)) {}

RunningWork::Ticket &RunningWork::Ticket::operator=(Ticket &&other) noexcept {
    if (this != &other) {
        // The work this ticket held so far is left first, or its record would stay and wait_all()
        // would keep waiting for it.
        leave();
        core_ = std::move(other.core_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void RunningWork::Ticket::leave() {
    // Taking the core out makes a second leave() do nothing, and the local copy keeps the mutex
    // and condition alive until the notification is done, even if the registry has gone.
    auto core = std::move(core_);
    core_.reset();
    if (!core)
        return;
    {
        std::lock_guard lock(core->mu);
        core->entries.erase(id_);
    }
    core->left.notify_all();
}

bool RunningWork::Ticket::stop_requested() const {
    if (!core_)
        return false;
    std::lock_guard lock(core_->mu);
    return core_->stopping;
}

RunningWork::Flagged RunningWork::enter_flagged(std::string name) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The stop captures the shared pointer by value, so it can raise the flag after the work has
    // ended.
    Ticket ticket = enter(std::move(name), [flag] { flag->store(true); });
    return {std::move(flag), std::move(ticket)};
}

RunningWork::Ticket RunningWork::enter(std::string name, Stop stop) {
    std::unique_lock lock(core_->mu);
    const std::uint64_t id = core_->next_id++;
    if (core_->stopping) {
        // Too late to run: told to stop now, and still counted until it has ended.
        core_->entries.emplace(id, Entry{name, {}});
        lock.unlock();
        call_stop(stop, name);
        return Ticket(core_, id);
    }
    core_->entries.emplace(id, Entry{std::move(name), std::move(stop)});
    return Ticket(core_, id);
}

void RunningWork::add_standing(std::string name, Stop stop, Wait wait) {
    std::unique_lock lock(core_->mu);
    // The lock is released for the call and taken again for the list. The subsystem is added even
    // when stopping, so that wait_all() still waits for its workers.
    if (core_->stopping) {
        lock.unlock();
        call_stop(stop, name);
        lock.lock();
    }
    core_->standing.push_back({std::move(name), std::move(stop), std::move(wait)});
}

void RunningWork::stop_all() {
    std::vector<std::pair<std::string, Stop>> stops;
    {
        std::lock_guard lock(core_->mu);
        if (core_->stopping)
            return;
        // Set under the same lock that collects the stops: work entering at the same moment is
        // either collected here or sees the flag in enter(), so none is missed.
        core_->stopping = true;
        // Moved out, as an entry's stop is called once; the entry itself stays until its ticket
        // leaves.
        for (auto &[id, entry] : core_->entries)
            stops.emplace_back(entry.name, std::move(entry.stop));
        for (const auto &s : core_->standing)
            stops.emplace_back(s.name, s.stop);
    }
    // Outside the lock: a stop may take locks its work holds while it enters or leaves.
    for (const auto &[name, stop] : stops)
        call_stop(stop, name);
}

bool RunningWork::stopping() const {
    std::lock_guard lock(core_->mu);
    return core_->stopping;
}

std::vector<std::string> RunningWork::wait_all(std::chrono::milliseconds limit) {
    // One deadline for all the waits: with a limit of 5 s, if entries take 3 s, the standing
    // subsystems share the remaining 2 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Standing> standing;
    std::vector<std::string> still;
    {
        std::unique_lock lock(core_->mu);
        // The wait releases the mutex, which tickets need in order to leave.
        core_->left.wait_until(lock, deadline, [this] { return core_->entries.empty(); });
        for (const auto &[id, entry] : core_->entries)
            still.push_back(entry.name);
        // Copied so the waits below run unlocked.
        standing = core_->standing;
    }
    for (const auto &s : standing) {
        bool gone = true;
        try {
            // Called even when the deadline has passed, so a subsystem that is already done can
            // still say so.
            gone = !s.wait || s.wait(deadline);
        } catch (const std::exception &) {
            // A wait that fails proves nothing about its workers, so they are reported as still
            // running.
            gone = false;
        }
        if (!gone)
            still.push_back(s.name);
    }
    return still;
}

std::vector<std::string> RunningWork::running() const {
    std::lock_guard lock(core_->mu);
    std::vector<std::string> out;
    // The map is ordered by id, so names come out in the order of entry; standing subsystems are
    // not included.
    for (const auto &[id, entry] : core_->entries)
        out.push_back(entry.name);
    return out;
}

} // namespace lumora
