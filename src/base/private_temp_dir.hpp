#pragma once
// A folder of one run's own in the system temporary folder: created with a unique name and mode
// 0700, so concurrent runs never share a file name and nobody else can plant or read a file where
// the run writes; removed with everything in it when dropped.
#include <filesystem>
#include <string>

namespace lumora {

class PrivateTempDir {
  public:
    // The folder "{prefix}XXXXXX". Throws lumora::Error("temp dir: {reason}").
    explicit PrivateTempDir(const std::string &prefix);
    // The same in `parent` (which must exist): a private folder on the file system of the place
    // it is later renamed into.
    PrivateTempDir(const std::string &prefix, const std::filesystem::path &parent);
    ~PrivateTempDir();
    PrivateTempDir(const PrivateTempDir &) = delete;
    PrivateTempDir &operator=(const PrivateTempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace lumora
