#pragma once
// One recording track of a spoken conversation, 16 kHz mono, kept in a file rather than in
// memory: a conversation of an hour is some 230 MB a track. Samples gather in a buffer of
// kTrackBlockSamples and go to the file a block at a time, so what the process holds stays the
// same however long the conversation runs. The file is "{name}.f32" (32-bit floats in the
// machine's order) in a private folder "lumora-voice-XXXXXX" of the cache folder, made at the
// first full block and removed when the track is emptied or dropped; the start-up sweep takes
// the folders a killed process left.
//
// When the file cannot be made or written (no cache folder, a full disk), the track keeps the
// rest of its samples in memory until it is next emptied: a conversation is never cut short for
// want of a place to record it.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace lumora::voice_chat {

inline constexpr std::size_t kTrackBlockSamples = 16384; // 64 kB, about a second

namespace track_detail {
struct TrackFile;
}

// What a track held at one moment, readable after the track's lock is released: later appends
// go past its end and emptying the track starts a new file, so neither changes what it reads.
class TrackSnapshot {
  public:
    std::size_t size() const { return on_disk_ + pending_.size(); }
    // Samples [begin, begin + out.size()), which must lie within size(). Throws Error with the
    // system's reason when the file cannot be read.
    void read(std::size_t begin, std::span<float> out) const;
    std::vector<float> all() const;

  private:
    friend class Track;
    std::shared_ptr<const track_detail::TrackFile> file_;
    std::size_t on_disk_ = 0;
    std::vector<float> pending_;
};

class Track {
  public:
    // `name` names the file ("user", "ai", "combined").
    explicit Track(std::string name);
    ~Track();
    Track(const Track &) = delete;
    Track &operator=(const Track &) = delete;

    // Held by whoever appends, empties or looks; the methods below expect it held. The
    // conversation's writers take the three tracks' locks in the order user, ai, combined.
    std::mutex mu;

    void append(std::span<const float> samples);
    void append_zeros(std::size_t count);
    std::size_t size() const { return on_disk_ + pending_.size(); }
    bool empty() const { return size() == 0; }
    // Drops every sample and the file with them.
    void clear();
    TrackSnapshot snapshot() const;

  private:
    void take(const float *samples, std::size_t count); // nullptr: zeros
    void flush();

    std::string name_;
    std::shared_ptr<track_detail::TrackFile> file_;
    std::size_t on_disk_ = 0;
    std::vector<float> pending_;
    bool in_memory_ = false; // the file failed: the rest stays in pending_
};

} // namespace lumora::voice_chat
