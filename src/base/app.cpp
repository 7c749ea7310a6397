#include "base/app.hpp"

#include "base/logging.hpp"

namespace lumora {

void App::add_exit_hook(std::string name, std::function<void()> hook) {
    std::lock_guard lock(hooks_mu_);
    exit_hooks_.emplace_back(std::move(name), std::move(hook));
}

void App::run_exit_hooks() {
    std::vector<std::pair<std::string, std::function<void()>>> hooks;
    {
        std::lock_guard lock(hooks_mu_);
        if (exit_done_)
            return;
        exit_done_ = true;
        hooks = exit_hooks_;
    }
    // The exit is never cancelled: a failing hook is logged and the next one runs.
    for (auto &[name, hook] : hooks) {
        try {
            hook();
        } catch (const std::exception &e) {
            logging::logger("lumora")->warn("exit work {} failed: {}", name, e.what());
        }
    }
}

} // namespace lumora
