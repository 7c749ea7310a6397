#pragma once
// The failure of the command modules. It reaches the interface as one JSON string: its display
// text, with nothing naming the variant.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.hpp"

namespace lumora::commands {

class CommandError : public std::exception {
  public:
    enum class Kind { Sqlite, Io, Framework, Http, Json, Message };

    static CommandError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
    static CommandError io(const std::system_error &e) { return {Kind::Io, e.what()}; }
    static CommandError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static CommandError framework(std::string text) { return {Kind::Framework, std::move(text)}; }
    static CommandError message(std::string text) { return {Kind::Message, std::move(text)}; }
    // A general error keeps only its outermost message.
    static CommandError from(const Error &e) { return {Kind::Message, e.message()}; }

    Kind kind() const { return kind_; }
    const std::string &display() const { return text_; }
    const char *what() const noexcept override { return text_.c_str(); }

  private:
    CommandError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

// The display text of whatever a command body threw.
std::string display_text(const std::exception &e);

// Runs `step`; a failure becomes an Error whose text is "label: " and the failure's display text.
template <typename F> auto ctx(std::string_view label, F &&step) -> decltype(step()) {
    try {
        return std::forward<F>(step)();
    } catch (const std::exception &e) {
        std::string text(label);
        text += ": ";
        text += display_text(e);
        throw Error(std::move(text));
    }
}

} // namespace lumora::commands
