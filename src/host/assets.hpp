#pragma once
// The interface files embedded in the executable.
#include <cstddef>
#include <span>
#include <string_view>

namespace lumora::assets {

struct Asset {
    std::string_view path; // relative to ui/, for example "index.html"
    const unsigned char *data;
    std::size_t size;
};

std::span<const Asset> all();

} // namespace lumora::assets
