#pragma once
// One step of a command run on the blocking pool and awaited: the step's own failure passes up as
// a CommandError with its text; a task that does not complete becomes "{task_label}: {reason}".
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "commands/error.hpp"

namespace lumora::commands {

namespace detail {
// The step's failure text, kept apart from a result that is itself text.
struct StepFailed {
    std::string text;
};
} // namespace detail

template <typename F> auto on_blocking_pool(const char *task_label, F &&work) {
    using R = decltype(work());
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::variant<Slot, detail::StepFailed> result;
    try {
        result = runtime::run_blocking([&]() -> std::variant<Slot, detail::StepFailed> {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    return Slot{};
                } else {
                    return work();
                }
            } catch (const Error &e) {
                return detail::StepFailed{e.message()};
            } catch (const std::system_error &e) {
                return detail::StepFailed{e.what()};
            }
        });
    } catch (const std::exception &e) {
        throw CommandError::message(fmt::format("{}: {}", task_label, e.what()));
    }
    if (auto *failed = std::get_if<detail::StepFailed>(&result))
        throw CommandError::message(failed->text);
    if constexpr (!std::is_void_v<R>)
        return std::move(std::get<Slot>(result));
}

} // namespace lumora::commands
