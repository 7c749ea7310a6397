#pragma once
// A small queue between two threads with room for a fixed number of messages: a send waits for
// room and fails once the receiving end is gone; a receive waits (at most a given time) and
// reports when every sender is gone. The local voice hands synthesized pieces to its player and
// the session hands sentences to its synthesis thread through it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace lumora::voice_chat {

template <class T> class BoundedChannel {
  public:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        std::size_t capacity = 1;
        std::size_t senders = 0;
        bool receiver_gone = false;
    };

    class Sender {
      public:
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
        Sender(const Sender &other) : Sender(other.s_) {}
        // A moved-from sender no longer counts, so handing the only one on lets the channel
        // close when its new owner is done.
        Sender(Sender &&other) noexcept : s_(std::move(other.s_)) {}
        Sender &operator=(const Sender &) = delete;
        ~Sender() {
            if (!s_)
                return;
            {
                std::lock_guard lock(s_->mu);
                --s_->senders;
            }
            s_->cv.notify_all();
        }
        // Waits for room; false when the receiving end is gone (the item is dropped).
        bool send(T item) const {
            std::unique_lock lock(s_->mu);
            s_->cv.wait(lock, [&] { return s_->receiver_gone || s_->items.size() < s_->capacity; });
            if (s_->receiver_gone)
                return false;
            s_->items.push_back(std::move(item));
            lock.unlock();
            s_->cv.notify_all();
            return true;
        }

      private:
        std::shared_ptr<Shared> s_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Receiver(Receiver &&) = default;
        Receiver &operator=(Receiver &&) = default;
        ~Receiver() { close(); }
        enum class Got { Item, Nothing, Closed };
        // Waits up to `wait`: an item, nothing yet, or closed (empty with every sender gone).
        Got recv_for(std::chrono::milliseconds wait, T &out) {
            std::unique_lock lock(s_->mu);
            s_->cv.wait_for(lock, wait, [&] { return !s_->items.empty() || s_->senders == 0; });
            return take(lock, out);
        }
        // Waits for an item; false once closed.
        bool recv(T &out) {
            std::unique_lock lock(s_->mu);
            s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
            return take(lock, out) == Got::Item;
        }
        // Gives up the receiving end: waiting and later sends fail.
        void close() {
            if (!s_)
                return;
            {
                std::lock_guard lock(s_->mu);
                s_->receiver_gone = true;
                s_->items.clear();
            }
            s_->cv.notify_all();
        }

      private:
        Got take(std::unique_lock<std::mutex> &lock, T &out) {
            if (!s_->items.empty()) {
                out = std::move(s_->items.front());
                s_->items.pop_front();
                lock.unlock();
                s_->cv.notify_all();
                return Got::Item;
            }
            return s_->senders == 0 ? Got::Closed : Got::Nothing;
        }
        std::shared_ptr<Shared> s_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto s = std::make_shared<Shared>();
        s->capacity = capacity;
        return {Sender(s), Receiver(s)};
    }
};

} // namespace lumora::voice_chat
