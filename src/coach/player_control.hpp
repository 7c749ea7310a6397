#pragma once
// The round trip behind the coach's "play_at": the backend cannot move the player, which lives in
// the interface, so it sends "agent:play-at" and waits a bounded time for `agent_player_ack` to say
// where the player landed. Only a confirmed jump counts as done.
//
// Thread-safe: any number of requests may wait at once, each under its own id; the table's lock is
// held only to put an entry in or take one out, never while waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/app.hpp"
#include "base/pending_replies.hpp"

namespace lumora::llm {

inline constexpr const char *kPlayAtEvent = "agent:play-at";
// How long a request waits for the player's answer.
inline constexpr std::chrono::seconds kPlayerAckWait{10};

// What the interface answers.
struct PlayerReply {
    bool ok = false;
    std::optional<double> landed_secs;
    std::optional<std::string> reason;
};

// The process-wide request counter: ids "play-at-0", "play-at-1" ... never repeat in a process.
extern std::atomic<std::uint64_t> PLAYER_REQ_SEQ;

// Requests waiting for their answer, by id.
using PendingPlayerAcks = PendingReplies<PlayerReply>;
// The one table of the process, made on first use.
PendingPlayerAcks &pending_player_acks();
// How many requests are waiting now.
std::size_t pending_player_ack_count();

// Takes the next id, enters it in the table, then emits "agent:play-at" {"requestId", "videoId",
// "seconds"} (a failing emit is ignored) and waits at most `wait`. None when no answer came in
// time; the entry is gone either way.
std::optional<PlayerReply> request_play_at(EventSink &events, std::int64_t video_id, double seconds,
                                           std::chrono::milliseconds wait);

// The interface's answer: handed to the request waiting under `request_id`, if any; an unknown or
// expired id is ignored.
void agent_player_ack(const std::string &request_id, bool ok, std::optional<double> landed_secs,
                      std::optional<std::string> reason);

} // namespace lumora::llm
