#include "runtime.hpp"

#include <algorithm>
#include <thread>

namespace lumora::runtime {

namespace {
unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }
} // namespace

boost::asio::thread_pool& async_pool() {
    static boost::asio::thread_pool pool(cores());
    return pool;
}

boost::asio::thread_pool& blocking_pool() {
    // Blocking work waits on processes and disks more than on the CPU.
    static boost::asio::thread_pool pool(std::max(8u, cores() * 2));
    return pool;
}

void shutdown() {
    async_pool().join();
    blocking_pool().join();
}

} // namespace lumora::runtime
