#pragma once
// What the program is doing that must end before its shared states go: command calls still
// running, scheduled runs, streamed replies, batches and sessions. Each enters while it runs and
// says how to ask it to stop; subsystems that track their own workers stand in once, with a stop
// and a wait of their own. The exit asks all of it to stop, waits a bounded time, and names
// whatever is still running, so the states are released only once nothing can reach them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumora {

class RunningWork {
  public:
    // A stop only asks: it returns at once. It may be called after the work has left (from the
    // exiting thread, while the work ends on its own), so it holds what it touches (a shared
    // flag), never the work's frame.
    using Stop = std::function<void()>;
    // Waits until its subsystem's workers are gone or the deadline passes; true when gone.
    using Wait = std::function<bool(std::chrono::steady_clock::time_point deadline)>;

    struct Core;
    // One piece of running work, from enter() until it is destroyed (or leave()). It shares the
    // registry's record, so leaving is safe even once the registry itself is gone.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket &&other) noexcept;
        Ticket &operator=(Ticket &&other) noexcept;
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        ~Ticket() { leave(); }

        void leave();
        // True once the exit has begun: the work was told to stop, or entered too late to start.
        bool stop_requested() const;

      private:
        friend class RunningWork;
        Ticket(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
        std::shared_ptr<Core> core_;
        std::uint64_t id_ = 0;
    };

    RunningWork();
    RunningWork(const RunningWork &) = delete;
    RunningWork &operator=(const RunningWork &) = delete;

    // Enters work named `name`. Once stopping has begun, `stop` is called at once, before this
    // returns, and the ticket reports stop_requested(): the work ends before it starts.
    Ticket enter(std::string name, Stop stop = {});
    // Work that stops by a flag of its own (a model call's cancel): entered with a stop that
    // raises it. The flag outlives the ticket, as a stop called late needs.
    struct Flagged {
        std::shared_ptr<std::atomic<bool>> flag;
        Ticket ticket;
    };
    Flagged enter_flagged(std::string name);
    // A subsystem with workers of its own (sessions, batches, child processes): asked to stop
    // with the rest, then waited for with its `wait` (none: nothing to wait for).
    void add_standing(std::string name, Stop stop, Wait wait = {});

    // Asks every piece of work and every standing subsystem to stop, in the order they entered;
    // from now on work is stopped as it enters. Later calls do nothing.
    void stop_all();
    bool stopping() const;
    // Waits until no work is left and every standing wait has answered, at most `limit` in all.
    // The names of what is still running then, in the order it entered.
    std::vector<std::string> wait_all(std::chrono::milliseconds limit);
    // The work entered now.
    std::vector<std::string> running() const;

    struct Entry {
        std::string name;
        Stop stop;
    };
    struct Standing {
        std::string name;
        Stop stop;
        Wait wait;
    };
    struct Core {
        mutable std::mutex mu;
        std::condition_variable left;
        std::map<std::uint64_t, Entry> entries;
        std::vector<Standing> standing;
        std::uint64_t next_id = 1;
        bool stopping = false;
    };

  private:
    std::shared_ptr<Core> core_;
};

} // namespace lumora
