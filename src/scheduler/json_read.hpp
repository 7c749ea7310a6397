#pragma once
// The scheduler's stored JSON texts (schedules, action specs) are read strictly: a repeated key is
// refused rather than silently kept, and every failure becomes one Error carrying the reader's
// text, which callers prefix with their own context.
#include <exception>
#include <string_view>

#include "base/error.hpp"
#include "base/json_strict.hpp"

namespace lumora::scheduler {

template <typename Decode> auto read_strict(std::string_view text, Decode decode) {
    try {
        return decode(json_strict::parse(text));
    } catch (const Error &) {
        throw;
    } catch (const std::exception &e) {
        throw Error(e.what());
    }
}

} // namespace lumora::scheduler
