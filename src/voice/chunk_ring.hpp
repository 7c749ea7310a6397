#pragma once
// The queue between an audio device's callback and the loop that records from it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lumora::voice_chat {

inline constexpr std::size_t kChunkQueue = 64; // device chunks waiting for the recording loop

// Device chunks from the audio thread to the capture loop. One producer, one consumer; the
// producer neither locks nor waits (a full queue drops the chunk) and wakes the consumer through
// a futex word.
class ChunkRing {
  public:
    void offer(std::vector<float> chunk) {
        const std::size_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) >= kChunkQueue)
            return;
        slots_[t % kChunkQueue] = std::move(chunk);
        tail_.store(t + 1, std::memory_order_release);
        seq_.fetch_add(1, std::memory_order_release);
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&seq_), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
    }
    std::optional<std::vector<float>> take_for(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const std::uint32_t seen = seq_.load(std::memory_order_acquire);
            const std::size_t h = head_.load(std::memory_order_relaxed);
            if (tail_.load(std::memory_order_acquire) != h) {
                auto chunk = std::move(slots_[h % kChunkQueue]);
                head_.store(h + 1, std::memory_order_release);
                return chunk;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return std::nullopt;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&seq_), FUTEX_WAIT_PRIVATE, seen,
                    &ts, nullptr, 0);
        }
    }

  private:
    std::array<std::vector<float>, kChunkQueue> slots_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    std::atomic<std::uint32_t> seq_{0};
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

} // namespace lumora::voice_chat
