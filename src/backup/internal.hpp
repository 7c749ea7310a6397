#pragma once
// Small helpers shared by the parts of the backups; nothing outside src/backup uses them.
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "base/error.hpp"

namespace lumora::backup {

inline std::string errno_text(int err) { return std::generic_category().message(err); }

[[noreturn]] inline void fail(std::string text) { throw Error(std::move(text)); }

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int release() { return std::exchange(fd, -1); }
    int reset() {
        int rc = 0;
        if (fd >= 0)
            rc = ::close(fd);
        fd = -1;
        return rc;
    }
};

} // namespace lumora::backup
