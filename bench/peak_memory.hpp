#pragma once
// The rise of the process's resident high-water mark over one stretch of work, for benchmarks
// whose input is built in the same process: the input's own memory is resident before the
// stretch starts and so is not counted. Linux only (/proc/self/status, /proc/self/clear_refs).
#include <fstream>
#include <string>

namespace lumora::bench {

// A "VmRSS:"-style field of /proc/self/status in kB, or 0 when it is absent.
inline long status_kib(const char *key) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = key;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return 0;
}

// Started just before the work: resets the high-water mark to the resident size of now.
class PeakRise {
  public:
    PeakRise() {
        std::ofstream("/proc/self/clear_refs") << "5";
        before_kib_ = status_kib("VmRSS:");
    }
    // The high-water mark's rise since the start, in MB (10^6 bytes).
    double mb() const {
        return static_cast<double>(status_kib("VmHWM:") - before_kib_) * 1024.0 / 1e6;
    }
    double before_mb() const { return static_cast<double>(before_kib_) * 1024.0 / 1e6; }

  private:
    long before_kib_ = 0;
};

} // namespace lumora::bench
