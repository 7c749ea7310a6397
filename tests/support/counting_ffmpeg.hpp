#pragma once
// A converter stand-in that logs each run's arguments and then runs the real converter, so a
// test can count how often a command started it. Set through FFMPEG_BIN for the test's life.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace lumora::test {

class CountingFfmpeg {
  public:
    explicit CountingFfmpeg(const std::filesystem::path &dir)
        : script_(dir / "ffmpeg-counting"), log_(dir / "ffmpeg-runs.log") {
        write_file(script_, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_.string() +
                                "'\nexec /usr/bin/ffmpeg \"$@\"\n");
        ::chmod(script_.c_str(), 0755);
        write_file(log_, "");
        env_.emplace("FFMPEG_BIN", script_.string());
    }
    CountingFfmpeg(const CountingFfmpeg &) = delete;
    CountingFfmpeg &operator=(const CountingFfmpeg &) = delete;

    // Runs whose arguments contain `marker` (all runs for an empty marker).
    int runs(const std::string &marker = "") const {
        std::string text = read_file(log_);
        int n = 0;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl - pos);
            if (line.find(marker) != std::string::npos)
                ++n;
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        return n;
    }

  private:
    std::filesystem::path script_;
    std::filesystem::path log_;
    std::optional<ScopedEnv> env_; // the caller's FFMPEG_BIN comes back afterwards
};

} // namespace lumora::test
