#pragma once
// The general error of the backend's helpers: a message with a chain of causes.
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora {

class Error : public std::runtime_error {
  public:
    explicit Error(std::string message) : std::runtime_error(message) {}
    Error(std::string message, std::vector<std::string> causes)
        : std::runtime_error(std::move(message)), causes_(std::move(causes)) {}

    // The outermost message only.
    const std::string message() const { return what(); }
    const std::vector<std::string> &causes() const { return causes_; }
    // The message followed by every cause, joined with ": ".
    std::string chain() const;

    // Wraps another error's text as the cause of a new outermost message.
    static Error with_context(std::string message, const std::exception &cause);

  private:
    std::vector<std::string> causes_;
};

} // namespace lumora
