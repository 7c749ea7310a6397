#pragma once
// One cancel flag per running generation job. A job that starts gets a fresh flag instead of
// clearing a shared one, so starting a job never revokes the cancellation of another, and a
// cancellation reaches every job running at that moment.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace lumora::commands::job_cancel {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Registered while alive.
class JobFlag {
  public:
    JobFlag();
    ~JobFlag();
    JobFlag(const JobFlag &) = delete;
    JobFlag &operator=(const JobFlag &) = delete;
    const Flag &flag() const { return flag_; }

  private:
    Flag flag_;
};

// Sets the flag of every registered job.
void cancel_all();
std::size_t running();

} // namespace lumora::commands::job_cancel
