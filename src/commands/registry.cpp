#include "commands/registry.hpp"

#include "base/json_strict.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "commands/error.hpp"

namespace lumora::commands {

std::string_view kind_name(CommandKind k) { return k == CommandKind::Sync ? "sync" : "async"; }

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command,
        key);
}

std::string state_not_managed_text(std::string_view param, std::string_view command) {
    return fmt::format("shared state `{}` of command `{}` is not managed", param, command);
}

Registry::Registry(App &app, std::vector<CommandSpec> specs) : app_(app), specs_(std::move(specs)) {
    index_.reserve(specs_.size());
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (!index_.emplace(specs_[i].name, i).second)
            throw Error("command bound twice: " + specs_[i].name);
    }
}

const CommandSpec *Registry::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &specs_[it->second];
}

namespace {

// Arguments come from outside and are parsed without a depth limit; handlers copy and write them
// out by recursion, so every argument is held to the readers' nesting cap before any handler runs.
void check_argument_depths(const std::string &command, const Payload &args) {
    const auto *obj = std::get_if<nlohmann::json>(&args);
    if (!obj)
        return;
    if (!obj->is_object()) {
        json_strict::check_depth(*obj);
        return;
    }
    for (const auto &[key, value] : obj->items()) {
        try {
            json_strict::check_depth(value);
        } catch (const json_strict::TooDeep &e) {
            throw Error(invalid_args_text(key, command, e.what()));
        }
    }
}

} // namespace

void Registry::run(const CommandSpec &spec, Call &call) {
    Outcome out;
    try {
        check_argument_depths(call.name, call.args);
        out.value = spec.handler(Invocation{app_, call.name, call.args});
    } catch (const std::exception &e) {
        out.ok = false;
        out.value = cut_quoted_input(display_text(e), call.args);
    }
    call.reply(std::move(out));
}

bool Registry::dispatch(Call &&call) {
    const CommandSpec *spec = find(call.name);
    if (!spec)
        return false;
    // Once the exit has begun the states may be going: nothing new starts on them.
    if (app_.work().stopping()) {
        call.reply(Outcome{false, std::string(kQuittingText)});
        return true;
    }
    if (spec->kind == CommandKind::Sync) {
        run(*spec, call);
    } else {
        // Counted from now, not from when a worker takes it, so the exit waits for it either way.
        auto ticket =
            std::make_shared<RunningWork::Ticket>(app_.work().enter("command " + call.name));
        runtime::spawn([this, spec, c = std::move(call), ticket]() mutable {
            auto reply = std::move(c.reply);
            c.reply = [&ticket, &reply](Outcome o) {
                // The body is over: the exit need not wait for the answer to travel.
                ticket->leave();
                reply(std::move(o));
            };
            run(*spec, c);
        });
    }
    return true;
}

void Registry::dispatch_or_reject(Call &&call) {
    // Keep what is needed to answer an unknown name: dispatch() leaves `call` intact then.
    if (!find(call.name)) {
        auto reply = std::move(call.reply);
        reply(Outcome{false, not_found_text(call.name)});
        return;
    }
    dispatch(std::move(call));
}

namespace {

// A key that ends with `tail` after at least one character of its own ("videoPath", not "Path").
bool ends_with(std::string_view key, std::string_view tail) {
    return key.size() > tail.size() && key.substr(key.size() - tail.size()) == tail;
}

} // namespace

bool names_path(std::string_view key) {
    return key == "path" || key == "dir" || key == "file" || ends_with(key, "Path") ||
           ends_with(key, "Dir") || ends_with(key, "File") || ends_with(key, "Folder");
}

namespace {

// Keys whose texts are names, codes or keys by what they are, whatever the command.
constexpr std::string_view kShortKeys[] = {
    "accent",   "channel",   "color", "engine", "ext",          "id",         "key",      "kind",
    "lang",     "language",  "lemma", "level",  "mark",         "mediaKind",  "metric",   "mode",
    "modelId",  "mood",      "name",  "new",    "old",          "periodType", "provider", "rating",
    "sha256",   "speaker",   "store", "tag",    "tags",         "targetWord", "title",    "tool",
    "toolName", "ttsEngine", "url",   "voice",  "whisperModel",
};

} // namespace

std::optional<std::size_t> text_bound(std::string_view key) {
    if (names_path(key))
        return kMaxPathBytes;
    for (std::string_view k : kShortKeys)
        if (key == k)
            return kMaxShortTextBytes;
    if (key == "typedText" || key == "referenceText")
        return kMaxTypedTextBytes;
    for (std::string_view tail : {"Id", "Ids", "Name", "Title", "Label"})
        if (ends_with(key, tail))
            return kMaxShortTextBytes;
    return std::nullopt;
}

std::string too_long_detail(std::size_t bytes, std::size_t bound) {
    return fmt::format("invalid value: a text of {} bytes, expected at most {} bytes", bytes,
                       bound);
}

namespace detail {

void check_text_bound(const Invocation &inv, std::string_view key, const nlohmann::json &member,
                      std::size_t bound) {
    auto check = [&](const nlohmann::json &v) {
        if (v.is_string()) {
            const auto size = v.get_ref<const std::string &>().size();
            if (size > bound)
                throw Error(invalid_args_text(key, inv.command, too_long_detail(size, bound)));
        }
    };
    if (member.is_array()) {
        for (const auto &v : member)
            check(v);
    } else {
        check(member);
    }
}

} // namespace detail

namespace {

void collect_long_texts(const nlohmann::json &v, std::vector<const std::string *> &out) {
    if (v.is_string()) {
        const auto &s = v.get_ref<const std::string &>();
        if (s.size() > kMaxQuotedInput)
            out.push_back(&s);
    } else if (v.is_structured()) {
        for (const auto &e : v)
            collect_long_texts(e, out);
    }
}

// Replaces every occurrence of `whole` in `text` by its first kMaxQuotedInput characters and "…".
void cut_occurrences(std::string &text, std::string_view whole) {
    if (whole.empty())
        return;
    const std::string_view head = utf8::first_chars(whole, kMaxQuotedInput);
    if (head.size() == whole.size())
        return;
    std::string cut(head);
    cut += "…";
    for (auto at = text.find(whole); at != std::string::npos;
         at = text.find(whole, at + cut.size()))
        text.replace(at, whole.size(), cut);
}

} // namespace

std::string cut_quoted_input(std::string text, const Payload &args) {
    if (text.size() <= kMaxQuotedInput)
        return text;
    const auto *obj = std::get_if<nlohmann::json>(&args);
    if (!obj)
        return text;
    std::vector<const std::string *> long_texts;
    collect_long_texts(*obj, long_texts);
    for (const std::string *s : long_texts) {
        cut_occurrences(text, *s);
        // Messages that describe a value show it as JSON, escapes and all.
        const std::string dumped =
            nlohmann::json(*s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        cut_occurrences(text, std::string_view(dumped).substr(1, dumped.size() - 2));
    }
    return text;
}

} // namespace lumora::commands
