#pragma once
// A scripted stand-in for the whisper-cli program: a bash script that logs each call's arguments
// (one file per call, in order) and then does what its body says. The body sees the output base
// in $OUT and whether voice activity was asked for in $VAD.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/test_support.hpp"

namespace lumora::test {

// The PocketSphinx companion built beside lumora-cli.
inline std::filesystem::path companion_cli() {
    return std::filesystem::path(LUMORA_CLI_PATH).parent_path() / "pocketsphinx-cli";
}
// whisper.cpp's own program, built from third_party/ and placed beside lumora-cli.
inline std::filesystem::path real_whisper_cli() {
    return std::filesystem::path(LUMORA_CLI_PATH).parent_path() / "whisper-cli";
}

class FakeWhisper {
  public:
    explicit FakeWhisper(const std::string &body) : dir_(make_temp_dir("fake-whisper")) {
        path_ = dir_ / "whisper-cli";
        std::string script = "#!/bin/bash\n"
                             "n=$(ls '" +
                             (dir_ / "calls").string() +
                             "' | wc -l)\n"
                             "printf '%s\\n' \"$@\" > '" +
                             (dir_ / "calls").string() +
                             "'/$(printf %03d $n)\n"
                             "OUT=; VAD=0\n"
                             "args=(\"$@\")\n"
                             "for ((i=0;i<${#args[@]};i++)); do\n"
                             "  case \"${args[$i]}\" in -of) OUT=\"${args[$((i+1))]}\";; "
                             "--vad) VAD=1;; esac\n"
                             "done\n" +
                             body + "\n";
        std::filesystem::create_directories(dir_ / "calls");
        write_file(path_, script);
        ::chmod(path_.c_str(), 0755);
    }
    ~FakeWhisper() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    const std::filesystem::path &dir() const { return dir_; }

    // The argument lists of the calls so far, in call order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::filesystem::path> files;
        for (const auto &e : std::filesystem::directory_iterator(dir_ / "calls"))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::vector<std::vector<std::string>> out;
        for (const auto &f : files) {
            std::vector<std::string> args;
            std::string text = read_file(f), line;
            for (char c : text) {
                if (c == '\n') {
                    args.push_back(line);
                    line.clear();
                } else {
                    line.push_back(c);
                }
            }
            out.push_back(args);
        }
        return out;
    }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

} // namespace lumora::test
