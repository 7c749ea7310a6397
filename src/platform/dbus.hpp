#pragma once
// A private connection to the session bus. Private, because the shared one of GIO ends the whole
// process when the bus goes away, and because a service ties what we asked of it (an inhibit, a
// bus name) to the connection that asked.
#include <gio/gio.h>

#include <string>

namespace lumora::platform {

class SessionBus {
  public:
    // Throws lumora::Error("no D-Bus session bus: ...") when there is none.
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus &) = delete;
    SessionBus &operator=(const SessionBus &) = delete;
    GDBusConnection *get() const { return conn_; }

  private:
    GDBusConnection *conn_ = nullptr;
};

// The message of a GError, which is then freed.
std::string take_error_text(GError *err);

} // namespace lumora::platform
