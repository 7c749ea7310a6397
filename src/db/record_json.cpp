/*
 * Turns floating-point values into JSON, giving null for NaN and infinities because JSON has no
 * number for them.
 */
#include "db/record_json.hpp"

#include <cmath>

#include "base/json_text.hpp"

namespace lumora::db::models {

Json real32(float v) {
    if (!std::isfinite(v))
        return nullptr;
    return json_text::float_value(v);
}

Json real(double v) {
    if (!std::isfinite(v))
        return nullptr;
    return v;
}

} // namespace lumora::db::models
