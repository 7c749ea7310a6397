#pragma once
// Now Playing and media keys: the interface reports what plays, a worker thread publishes it over
// MPRIS (org.mpris.MediaPlayer2 and .Player on the session bus), and the remote commands coming
// back (Play, Pause, Next, Seek, SetPosition ...) reach the interface as "media-key" events.
// Without a session bus the worker logs one warning and reports are dropped.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace lumora {
class App;
}

namespace lumora::media_session {

inline constexpr const char *kMediaKeyEvent = "media-key";
inline constexpr const char *kBusName = "org.mpris.MediaPlayer2.lumora";
inline constexpr const char *kObjectPath = "/org/mpris/MediaPlayer2";

struct CurrentVideo {
    std::string title;
    std::int64_t video_id = 0;
};

struct MetadataUpdate {
    std::string title;
    std::optional<double> duration_secs;
};
struct PlaybackUpdate {
    bool playing = false;
    std::optional<double> position_secs;
};
using MsUpdate = std::variant<MetadataUpdate, PlaybackUpdate>;

// {"action": ..., "seconds": number or null}, keys in that order.
nlohmann::json media_key_payload(const std::string &action, std::optional<double> seconds);

class Worker;

class MediaSessionState {
  public:
    MediaSessionState();
    ~MediaSessionState();

    std::optional<CurrentVideo> current_video() const;
    void set_current_video(CurrentVideo v);

    // Puts the sending end in place, dropping any earlier one.
    void set_worker(std::shared_ptr<Worker> worker);
    // False when no worker was started; the update is dropped then.
    bool send(MsUpdate update);

  private:
    mutable std::mutex sender_mu_;
    std::shared_ptr<Worker> worker_;
    mutable std::mutex video_mu_;
    std::optional<CurrentVideo> current_;
};

// Starts the worker thread and hands its sending end to the state.
void start(App &app, MediaSessionState &state);

// What the interface reports: the title and length of what plays (and, when given, its video,
// which becomes the current one), and whether and where it plays. Dropped without a worker.
void report_metadata(MediaSessionState &state, const std::string &title,
                     std::optional<double> duration_secs, std::optional<std::int64_t> video_id);
void report_playback(MediaSessionState &state, bool playing, std::optional<double> position_secs);

} // namespace lumora::media_session
