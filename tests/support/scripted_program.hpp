#pragma once
// A stand-in for an outside program (the converter, the recognizer) that a test must watch while
// it runs: a bash script with the test's body, which can record process ids in a file the test
// waits for.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "support/test_support.hpp"

namespace lumora::test {

// Shell text that writes `pids` (default: the script's own) to `file` whole, for wait_for_pids.
inline std::string write_pids(const std::filesystem::path &file, const std::string &pids = "$$") {
    return "echo " + pids + " > '" + file.string() + ".tmp' && mv '" + file.string() + ".tmp' '" +
           file.string() + "'";
}

// The ids written to `file`, waited for up to `timeout_s`; empty when they never came.
inline std::vector<pid_t> wait_for_pids(const std::filesystem::path &file, double timeout_s = 10) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<pid_t> pids;
    std::istringstream in(read_file(file));
    for (pid_t p; in >> p;)
        pids.push_back(p);
    return pids;
}

// An executable bash script `dir/name` running `body`.
inline std::filesystem::path scripted_program(const std::filesystem::path &dir,
                                              const std::string &name, const std::string &body) {
    std::filesystem::path p = dir / name;
    write_file(p, "#!/bin/bash\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

} // namespace lumora::test
