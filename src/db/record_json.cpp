#include "db/record_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lumora::db::models {

Json real32(float v) {
    if (!std::isfinite(v))
        return nullptr;
    // The JSON value holds a double; the double nearest to the float's shortest decimal text
    // prints back as that same text (it has at most 9 significant digits), so the reader sees
    // 0.9, not the widened 0.8999999761581421.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
    *res.ptr = '\0';
    return std::strtod(buf, nullptr);
}

Json real(double v) {
    if (!std::isfinite(v))
        return nullptr;
    return v;
}

} // namespace lumora::db::models
