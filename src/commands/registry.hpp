#pragma once
// The command table: exact names bound to handlers, synchronous (answered on the delivering
// thread) or asynchronous (run on the asynchronous pool, answered on completion).
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app.hpp"
#include "base/json_decode.hpp"
#include "base/json_text.hpp"
#include "commands/error.hpp"

namespace lumora::commands {

enum class CommandKind { Sync, Async };
// What a command's failures are: a CommandError's display text, or its own plain text.
enum class FailureType { None, CommandError, Text };

std::string_view kind_name(CommandKind k);

// The arguments of a call: a JSON object of camelCase members, or a raw byte body.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Results keep their members in the order the records declare them: the interface's record
// forms depend on it, and plain nlohmann::json would sort them.
using Value = nlohmann::ordered_json;

struct Outcome {
    bool ok = true;
    // The result on success; one JSON string (the failure's display text) otherwise.
    Value value;
};

struct Call {
    std::string name;
    Payload args = nlohmann::json::object();
    // Answered exactly once, possibly from a worker thread.
    std::function<void(Outcome)> reply;
};

// What a handler sees of the call: the application handle and the arguments.
struct Invocation {
    App &app;
    const std::string &command;
    const Payload &args;
};

using Handler = std::function<Value(const Invocation &)>;

struct CommandSpec {
    std::string name;
    CommandKind kind;
    FailureType failure;
    Handler handler;
};

std::string not_found_text(std::string_view name);
// The answer to a call that arrives once the exit has begun.
inline constexpr std::string_view kQuittingText = "the application is quitting";
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string bytes_payload_detail(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view param, std::string_view command);

class Registry {
  public:
    Registry(App &app, std::vector<CommandSpec> specs);

    // True when the name is in the table: a synchronous command has been answered, an
    // asynchronous one started. False leaves the call unanswered.
    bool dispatch(Call &&call);
    // dispatch(), answering an unknown name with "Command {} not found".
    void dispatch_or_reject(Call &&call);

    const std::vector<CommandSpec> &commands() const { return specs_; }
    const CommandSpec *find(std::string_view name) const;
    App &app() { return app_; }

  private:
    void run(const CommandSpec &spec, Call &call);
    App &app_;
    std::vector<CommandSpec> specs_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// ---- binding typed functions -------------------------------------------------------------
// A parameter of a command function is the application handle (App&), a shared state (any other
// non-const reference, found by type) or an argument (a value type, decoded from its key).

// Whether an argument key names a file or folder ("path", "dir", "videoPath", "destDir",
// "mediaFile" ...): such a text is refused when it holds a NUL byte.
bool names_path(std::string_view key);
inline constexpr const char *kNulInPathDetail =
    "invalid value: a path holding a NUL byte, expected a path";

// The longest text an argument key takes, when its name says it is short: a path (the system's
// own limit), a name, title, label, tag, id, code or key of a few KB; and a line the learner
// types or speaks against ("typedText", "referenceText"), far above any real dictation. Other
// bodies (notes, prompts, messages, recordings) are held to their own limits by the commands
// that take them. A larger text is refused before it is copied: a 100 MB name would otherwise
// be copied, stored and echoed in full.
std::optional<std::size_t> text_bound(std::string_view key);
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxShortTextBytes = 4096;
inline constexpr std::size_t kMaxTypedTextBytes = 65'536;
std::string too_long_detail(std::size_t bytes, std::size_t bound);

// The error text of a failed call with every argument text longer than kMaxQuotedInput
// characters that it quotes (as is, or as a JSON string) cut to that many and "…".
inline constexpr std::size_t kMaxQuotedInput = 200;
std::string cut_quoted_input(std::string text, const Payload &args);

namespace detail {

template <typename T> struct IsArgument {
    static constexpr bool value =
        !std::is_lvalue_reference_v<T> || std::is_const_v<std::remove_reference_t<T>>;
};

template <typename P> std::decay_t<P> *state_param(const Invocation &inv, std::string_view key) {
    using S = std::remove_reference_t<P>;
    S *s = inv.app.states().template try_get<S>();
    if (!s)
        throw Error(state_not_managed_text(key, inv.command));
    return s;
}

// Refuses a text (or a text of a list) longer than `bound` bytes, before it is decoded.
void check_text_bound(const Invocation &inv, std::string_view key, const nlohmann::json &member,
                      std::size_t bound);

template <typename P> decltype(auto) param(const Invocation &inv, std::string_view key) {
    if constexpr (std::is_same_v<std::remove_cvref_t<P>, App> && std::is_lvalue_reference_v<P>) {
        return std::ref(inv.app);
    } else if constexpr (!IsArgument<P>::value) {
        return std::ref(*state_param<P>(inv, key));
    } else {
        using T = std::decay_t<P>;
        std::string k(key);
        if (std::holds_alternative<std::vector<std::uint8_t>>(inv.args))
            throw Error(
                invalid_args_text(key, inv.command, bytes_payload_detail(inv.command, key)));
        const auto &obj = std::get<nlohmann::json>(inv.args);
        const nlohmann::json *member = nullptr;
        if (obj.is_object()) {
            auto it = obj.find(k);
            if (it != obj.end())
                member = &*it;
        }
        if (!member) {
            if constexpr (Decode<T>::optional) {
                return T{};
            } else {
                throw Error(
                    invalid_args_text(key, inv.command, missing_key_detail(inv.command, key)));
            }
        } else {
            if (member->is_string() || member->is_array())
                if (auto bound = text_bound(key))
                    check_text_bound(inv, key, *member, *bound);
            T value = [&] {
                try {
                    return T(Decode<T>::from(*member));
                } catch (const DecodeError &e) {
                    throw Error(invalid_args_text(key, inv.command, e.what()));
                }
            }();
            // A NUL ends the path the system sees while the checks read on past it.
            if constexpr (std::is_same_v<T, std::string>) {
                if (names_path(key) && value.find('\0') != std::string::npos)
                    throw Error(invalid_args_text(key, inv.command, kNulInPathDetail));
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                if (value && names_path(key) && value->find('\0') != std::string::npos)
                    throw Error(invalid_args_text(key, inv.command, kNulInPathDetail));
            }
            return value;
        }
    }
}

// A record with a text form of its own (`json_room` and `write_json`, found by argument-dependent
// lookup).
template <typename T>
concept WrittenAsText = requires(const T &record, char *out) {
    { json_room(record) } -> std::convertible_to<std::size_t>;
    { write_json(out, record) } -> std::same_as<char *>;
};
template <typename T> struct IsWrittenList : std::false_type {};
template <WrittenAsText T> struct IsWrittenList<std::vector<T>> : std::true_type {};

} // namespace detail

// A list reply written straight to JSON text as its records come: for thousands of cues, building
// the value tree and writing it out costs several times the database read. Lists of records with
// a text form are answered this way whatever command returns them; a command may also add the
// records while it reads them, without a list in between.
class ListReply {
  public:
    // `expected` records are expected: the reply makes room for them after the first.
    explicit ListReply(std::size_t expected = 0) : expected_(expected) { bytes_.push_back('['); }
    template <detail::WrittenAsText T> void add(const T &record) {
        // Each record is written into a scratch buffer with room for it and then copied to the end
        // of the reply, which thus grows once and is never copied whole.
        const std::size_t room = json_room(record) + 1;
        if (room > scratch_size_) {
            scratch_size_ = std::max(room, 2 * scratch_size_);
            scratch_ = std::make_unique_for_overwrite<char[]>(scratch_size_);
        }
        char *d = scratch_.get();
        if (bytes_.size() > 1)
            *d++ = ',';
        const char *end = write_json(d, record);
        const auto *first = reinterpret_cast<const std::uint8_t *>(scratch_.get());
        if (bytes_.size() == 1 && expected_ > 1) // room for the rest, judged by the first
            bytes_.reserve(
                (static_cast<std::size_t>(end - scratch_.get()) + 1) * expected_ * 9 / 8 + 2);
        bytes_.insert(bytes_.end(), first, reinterpret_cast<const std::uint8_t *>(end));
    }
    // Room for `bytes` more, judged by the caller in place of the first record (for records
    // whose size differs by kind): a reply that outgrows its room copies itself whole.
    void reserve(std::size_t bytes) {
        expected_ = 0;
        bytes_.reserve(bytes_.size() + bytes);
    }
    Value done() && {
        bytes_.push_back(']');
        return json_text::written(std::move(bytes_));
    }

  private:
    std::size_t expected_;
    std::vector<std::uint8_t> bytes_;
    std::unique_ptr<char[]> scratch_;
    std::size_t scratch_size_ = 0;
};

namespace detail {

template <typename T> Value written_list(const std::vector<T> &list) {
    ListReply reply(list.size());
    for (const auto &record : list)
        reply.add(record);
    return std::move(reply).done();
}

template <typename R> Value to_reply(R &&r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, Value>)
        return std::forward<R>(r);
    else if constexpr (IsWrittenList<D>::value)
        return written_list(r);
    else if constexpr (std::is_constructible_v<Value, R>)
        return Value(std::forward<R>(r));
    else
        return Value(nlohmann::json(std::forward<R>(r)));
}

} // namespace detail

// Binds a function whose parameters are listed by `keys` in order (the key of the application
// handle is ignored; a state's key only names it in the missing-state text). All parameters are
// decoded before the function runs; the first failure answers the call.
template <typename R, typename... P>
Handler handler(R (*fn)(P...), std::array<std::string_view, sizeof...(P)> keys) {
    return [fn, keys](const Invocation &inv) -> Value {
        auto decode_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
            // Braced initialisation evaluates left to right, so the first failure decides.
            return std::tuple<decltype(detail::param<P>(inv, keys[I]))...>{
                detail::param<P>(inv, keys[I])...};
        };
        auto args = decode_all(std::index_sequence_for<P...>{});
        if constexpr (std::is_void_v<R>) {
            std::apply([&](auto &&...a) { fn(static_cast<P>(a)...); }, std::move(args));
            return nullptr;
        } else {
            return detail::to_reply(
                std::apply([&](auto &&...a) { return fn(static_cast<P>(a)...); }, std::move(args)));
        }
    };
}

template <typename R> Handler handler(R (*fn)()) {
    return [fn](const Invocation &) -> Value {
        if constexpr (std::is_void_v<R>) {
            fn();
            return nullptr;
        } else {
            return detail::to_reply(fn());
        }
    };
}

} // namespace lumora::commands
