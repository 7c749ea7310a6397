/*
 * Keeps a mutex-guarded set of shared flags: a JobFlag inserts its own on construction and erases
 * it on destruction, while cancel_all and running only look at what is registered then.
 */
#include "speech/generation/job_cancel.hpp"

namespace lumora::commands::job_cancel {
namespace {

std::mutex g_mu;
std::set<Flag> g_flags;

} // namespace

JobFlag::JobFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard lock(g_mu);
    g_flags.insert(flag_);
}

JobFlag::~JobFlag() {
    std::lock_guard lock(g_mu);
    g_flags.erase(flag_);
}

void cancel_all() {
    std::lock_guard lock(g_mu);
    for (const auto &f : g_flags)
        f->store(true, std::memory_order_release);
}

std::size_t running() {
    std::lock_guard lock(g_mu);
    return g_flags.size();
}

} // namespace lumora::commands::job_cancel
