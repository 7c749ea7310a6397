#pragma once
// Requests sent to the interface that wait for its answer, by id. An entry is made before the
// request goes out, so an answer given at once still finds it; each entry is answered or dropped
// once, and an answer for an id nobody waits on is ignored.
#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace lumora {

template <typename Reply> struct PendingReplies {
    std::mutex mu;
    std::map<std::string, std::promise<Reply>> waiting;

    std::future<Reply> enter(const std::string &id) {
        std::promise<Reply> reply;
        auto answer = reply.get_future();
        std::lock_guard lock(mu);
        waiting.insert_or_assign(id, std::move(reply));
        return answer;
    }
    // Hands `reply` to the request waiting under `id`, outside the lock; false when none waits.
    bool answer(const std::string &id, Reply reply) {
        std::promise<Reply> waiter;
        {
            std::lock_guard lock(mu);
            auto it = waiting.find(id);
            if (it == waiting.end())
                return false;
            waiter = std::move(it->second);
            waiting.erase(it);
        }
        waiter.set_value(std::move(reply));
        return true;
    }
    void drop(const std::string &id) {
        std::lock_guard lock(mu);
        waiting.erase(id);
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return waiting.size();
    }
};

} // namespace lumora
