#pragma once
// Where a turn keeps long tool results. Each successful result is cut to its tool's limit before
// it enters the conversation; a result over 500 characters is parked here (its first 200,000
// characters) under a short id, so the model can read on or search it with read_tool_result, and
// compaction can later swap its message for a stub that names the id. One store per turn, used by
// the turn's own task alone; nothing reaches the disk. All lengths count Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumora::tool_overflow {

inline constexpr std::size_t kParkThreshold = 500;
inline constexpr std::size_t kKeptMax = 200000;
inline constexpr std::size_t kReadWindow = 6000;
inline constexpr std::size_t kSearchListing = 60;

struct Parked {
    std::string tool;
    // One character per element, so a window at any offset is cut without decoding the text again.
    std::u32string kept;
    std::size_t shown = 0;  // how much of it went into the conversation
    std::size_t total = 0;  // the result's full length
    bool truncated = false; // longer than kKeptMax: its end is gone
};

class OverflowStore {
  public:
    // The text for the conversation: the result unchanged when it fits the limit, else its first
    // `limit` characters and the cut notice. Results over 500 characters are parked either way.
    std::string cap(std::string_view tool, std::string_view call_id, std::string result,
                    std::size_t limit);
    // The stub that stands for a parked result's message; none when that call parked nothing.
    std::optional<std::string> stub_for_call(std::string_view call_id) const;
    // The answer of read_tool_result: a window from `offset` (default: just past what was shown),
    // or, with a non-empty `contains`, the matching lines. A failure is the error's text.
    struct ReadResult {
        bool ok;
        std::string text;
    };
    ReadResult read(std::string_view id, std::optional<std::uint64_t> offset,
                    std::optional<std::string_view> contains) const;

    const std::map<std::string, Parked> &parked() const { return parked_; }

  private:
    std::map<std::string, Parked> parked_; // ordered by id text: r1, r10, r2
    std::unordered_map<std::string, std::string> by_call_;
    std::uint64_t parked_count_ = 0;
};

// The lines of the parked text that contain `contains`, ignoring case.
std::string search(std::string_view id, const Parked &parked, std::string_view contains);

} // namespace lumora::tool_overflow
