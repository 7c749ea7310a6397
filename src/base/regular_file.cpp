#include "base/regular_file.hpp"

#include <sys/stat.h>

#include "base/utf8.hpp"

namespace lumora::regular_file {

NotRegular::NotRegular(const std::filesystem::path &path)
    : Error(utf8::lossy(path.native()) + " is not a regular file") {}

void refuse_other_kinds(const std::filesystem::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw NotRegular(path);
}

} // namespace lumora::regular_file
