#pragma once
// Keeps the display awake while the interface plays media: one screen-saver inhibit over D-Bus
// (org.freedesktop.ScreenSaver, else GNOME's session manager with the idle flag), held until
// playback stops. Repeated requests hold one inhibit, not several.
#include <memory>
#include <mutex>

namespace lumora::power {

inline constexpr const char *kReason = "Media playback";
inline constexpr const char *kAppName = "Lumora";
inline constexpr const char *kAppId = "com.lumora";

// One inhibit; destroying it releases the inhibit.
class KeepAwake {
  public:
    virtual ~KeepAwake() = default;
};

// Asks the session for an inhibit; throws lumora::Error with the reason when none is given.
std::unique_ptr<KeepAwake> acquire_keepawake();

class KeepawakeState {
  public:
    std::mutex mu;
    std::unique_ptr<KeepAwake> handle;
};

// Holds one inhibit while active, none otherwise; throws lumora::Error on a refused inhibit, and
// the state then holds none, so the next true tries again.
void set_keepawake(KeepawakeState &state, bool active);

} // namespace lumora::power
