#include "base/private_temp_dir.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <stdlib.h>

#include "base/error.hpp"

namespace lumora {
namespace fs = std::filesystem;

namespace {

fs::path system_temp() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

} // namespace

PrivateTempDir::PrivateTempDir(const std::string &prefix) : PrivateTempDir(prefix, system_temp()) {}

PrivateTempDir::PrivateTempDir(const std::string &prefix, const fs::path &parent) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw Error(std::string("temp dir: ") + std::strerror(errno));
    path_ = buf.data();
}

PrivateTempDir::~PrivateTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

} // namespace lumora
