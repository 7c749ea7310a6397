/*
 * Ties cache files to the media file they were made from. A hash of path, size and modification
 * time becomes part of the file name, and remove_others clears files sharing the stem and
 * extension but not the kept name.
 */
#include "media/source_key.hpp"

#include <cstdint>

#include <sys/stat.h>

#include <fmt/format.h>

namespace lumora::source_key {
namespace fs = std::filesystem;

namespace {

// FNV-1a over the bytes: a stable name, not a secret.
void mix(std::uint64_t &h, std::string_view bytes) {
    // The order of XOR and multiplication is part of the key: changing it renames every cache.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
}

} // namespace

std::string of(const fs::path &media) {
    std::error_code ec;
    fs::path abs = fs::absolute(media, ec);
    if (ec)
        abs = media;
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Normalising lets "a/./b" and "a/b" share a key; symbolic links are not resolved.
    mix(h, abs.lexically_normal().native());
    struct stat st {};
    if (::stat(media.c_str(), &st) == 0)
        mix(h, fmt::format("\n{}\n{}.{:09}", static_cast<long long>(st.st_size),
                           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec));
    else
        mix(h, "\nunreadable");
    return fmt::format("{:016x}", h);
}

std::string keyed_name(std::string_view stem, std::string_view key, std::string_view extension) {
    return fmt::format("{}-{}{}", stem, key, extension);
}

void remove_others(const fs::path &folder, std::string_view stem, std::string_view extension,
                   const fs::path &keep) {
    std::error_code ec;
    // An unreadable folder sets `ec`, so the loop ends without throwing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(stem) && name.ends_with(extension) &&
            it->path().filename() != keep.filename()) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

} // namespace lumora::source_key
