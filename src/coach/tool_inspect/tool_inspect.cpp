#include "coach/tool_inspect/tool_inspect.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/env_files.hpp"
#include "base/json_strict.hpp"
#include "base/paths.hpp"
#include "base/quoted.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "coach/egress.hpp"
#include "coach/local_tools.hpp"
#include "coach/threat_patterns.hpp"
#include "coach/tool_confirmation.hpp"
#include "platform/secret_places.hpp"

namespace lumora::tool_inspect {
namespace fs = std::filesystem;
using tool_permissions::PermissionLevel;

namespace {

constexpr std::string_view kRepetitionText =
    "You have already called {tool} with these exact arguments 2 times in this turn. Calling it "
    "again cannot return anything different. Change the arguments, use a different tool, or tell "
    "the user what you found and what is blocking you.";
constexpr std::string_view kSkillWriteText =
    "You have already changed the skill library 3 times in this turn. Stop editing and tell the "
    "user what you changed and what is still unresolved.";
constexpr std::string_view kBlockedText =
    "The user has blocked {tool} in this app's settings. Do not ask again this turn;"
    "                      find another way or tell them what you need it for.";

std::string with_tool(std::string_view text, std::string_view tool) {
    std::string out(text);
    const auto at = out.find("{tool}");
    return out.replace(at, 6, tool);
}

bool built_in(const ToolCallContext &c) { return !c.connector_always_allowed.has_value(); }

// The member `key` of the arguments as a JSON string, when the arguments are an object holding
// one.
std::optional<std::string> string_member(std::string_view arguments, const char *key) {
    const auto value = json_strict::parse_or_discarded(arguments);
    if (!value.is_object())
        return std::nullopt;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> path_arg(const ToolCallContext &c) {
    if (!built_in(c) || (c.tool != "read_file" && c.tool != "write_file"))
        return std::nullopt;
    return string_member(c.arguments, "path");
}

std::string lexical(std::string_view path) {
    std::vector<std::string_view> stack;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const auto part = path.substr(start, end - start);
        if (part == "..") {
            if (!stack.empty())
                stack.pop_back();
        } else if (!part.empty() && part != ".") {
            stack.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto part : stack) {
        out += '/';
        out += part;
    }
    return unicode::to_lower(out.empty() ? "/" : out);
}

// The path with the links of its existing part resolved, lower-cased; none when that cannot be
// worked out.
std::optional<std::string> canonical_lower(std::string_view path) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::path(std::string(path)), ec);
    if (ec)
        return std::nullopt;
    const std::string text = resolved.string();
    if (!utf8::is_valid(text))
        return std::nullopt;
    return unicode::to_lower(text);
}

bool in_bin_folder(const fs::path &p) {
    for (const auto &part : p.parent_path())
        if (part == "bin" || part == "sbin")
            return true;
    return false;
}

// Some part of `p` below `home` begins with a dot: a hidden entry, or something inside one, at
// any depth (`~/Videos/.env`, `~/proj/.git/config`), which programs read as their settings or run.
bool hidden_in_home(const fs::path &p, const fs::path &home) {
    const fs::path rel = p.lexically_relative(home);
    if (rel.empty() || *rel.begin() == "..")
        return false;
    return std::any_of(rel.begin(), rel.end(), [](const fs::path &part) {
        const std::string name = part.string();
        return name.size() > 1 && name[0] == '.' && name != "..";
    });
}

// A settings file the program itself reads at start from its working folder (or a parent), so
// one left anywhere takes effect when the learner next starts it from there.
bool start_settings_file(const fs::path &p) {
    if (p.filename() == env_files::kEnvFile)
        return true;
    const fs::path dev(env_files::kDevEnvFile);
    return p.filename() == dev.filename() && p.parent_path().filename() == dev.parent_path();
}

// The path as written made absolute against the working folder, and with its links resolved.
std::vector<fs::path> path_forms(const std::string &raw) {
    std::error_code ec;
    fs::path path(raw);
    if (path.is_relative())
        path = fs::current_path(ec) / path;
    std::vector<fs::path> forms{path.lexically_normal()};
    if (auto real = fs::weakly_canonical(path, ec); !ec)
        forms.push_back(std::move(real));
    return forms;
}

// `raw`, as written and with its links resolved, lies inside the unattended shell's working
// folder, which may be in the session's runtime folder: the sandbox hides the runtime folder
// around it but not it, so a file there is the shell's own, not the session's. Judged by whole
// path components: the approved command's folder beside it, whose name begins the same, is not.
bool in_shell_folder(const std::string &raw) {
    const auto shells = path_forms(secret_places::shell_folder(false).string());
    const auto forms = path_forms(raw);
    return std::all_of(forms.begin(), forms.end(), [&](const fs::path &form) {
        return std::any_of(shells.begin(), shells.end(), [&](const fs::path &shell) {
            const fs::path rel = form.lexically_relative(shell);
            return !rel.empty() && rel != "." && *rel.begin() != "..";
        });
    });
}

// Why writing at `raw` needs the learner whatever the file is called: a hidden entry of the home
// at any depth (what programs read as their settings or run at start), a file in a bin folder
// (what runs by name), or the program's own start-up settings. Both the path as written and with
// its links resolved are judged, against the home as written and resolved.
std::optional<std::string> start_up_place(const std::string &raw) {
    std::error_code ec;
    const fs::path home = paths::home_dir().lexically_normal();
    std::vector<fs::path> homes{home};
    if (auto real = fs::weakly_canonical(home, ec); !ec)
        homes.push_back(std::move(real));
    for (const auto &form : path_forms(raw)) {
        for (const auto &h : homes)
            if (hidden_in_home(form, h))
                return "a hidden entry of the home folder, which programs read as their settings "
                       "or run at start";
        if (in_bin_folder(form))
            return "inside a bin folder, whose programs run by their names";
        if (start_settings_file(form))
            return "a settings file this program reads when it is next started from that folder";
    }
    return std::nullopt;
}

// The debug form of a text, quoted and escaped as the findings' debug form shows it.
void escape_into(std::string &out, std::string_view text) { out += debug_quoted(text); }

} // namespace

std::optional<std::string> bash_command(const ToolCallContext &c) {
    if (c.tool != "bash" || !built_in(c))
        return std::nullopt;
    return string_member(c.arguments, "command");
}

std::optional<std::string> call_subject(const ToolCallContext &c) {
    if (auto command = bash_command(c))
        return command;
    return path_arg(c);
}

std::optional<std::string> normalized_path_arg(const ToolCallContext &c) {
    const auto path = path_arg(c);
    if (!path)
        return std::nullopt;
    return lexical(*path);
}

std::optional<std::string_view> sensitive_entry(std::string_view p) {
    return secret_places::lexical_entry(p);
}

std::optional<std::string> sensitive_word(std::string_view command) {
    // Words split where the shell would end one (blanks, operators, quotes, assignments), so that
    // `cat "$HOME/.ssh/id_rsa"` and `cd ~/.ssh && cat id_rsa` both show their paths. Only words
    // that look like paths are judged, each in its lexical form and, for a folder entry, as the
    // folder itself ("~/.ssh").
    static constexpr std::string_view kBreaks = " \t\n\r;|&<>()`'\"={}";
    std::size_t start = 0;
    while (start < command.size()) {
        const auto end = std::min(command.find_first_of(kBreaks, start), command.size());
        const std::string_view word = command.substr(start, end - start);
        start = end + 1;
        if (word.find('/') == std::string_view::npos && !word.starts_with(".") &&
            !word.starts_with("~"))
            continue;
        std::string p = lexical(word);
        if (sensitive_entry(p) || sensitive_entry(p + "/"))
            return p;
    }
    return std::nullopt;
}

Verdict RepetitionInspector::inspect(const ToolCallContext &c) const {
    const auto n = std::count_if(c.tool_log.begin(), c.tool_log.end(), [&](const llm::ToolLog &e) {
        return e.tool == c.tool && e.input == c.arguments;
    });
    if (n >= 2)
        return verdict::Deny{with_tool(kRepetitionText, c.tool)};
    return verdict::Allow{};
}

Verdict SkillWriteInspector::inspect(const ToolCallContext &c) const {
    if (c.tool != "save_skill" && c.tool != "update_skill")
        return verdict::Allow{};
    const auto n = std::count_if(c.tool_log.begin(), c.tool_log.end(),
                                 [&](const llm::ToolLog &e) { return e.tool == c.tool && e.ok; });
    if (n >= 3)
        return verdict::Deny{std::string(kSkillWriteText)};
    return verdict::Allow{};
}

Verdict PermissionInspector::inspect(const ToolCallContext &c) const {
    // Unconfined, a command reaches whatever the learner can: no standing permission covers that.
    if (c.level != PermissionLevel::NeverAllow && c.shell_unconfined && c.tool == "bash" &&
        built_in(c))
        return verdict::RequireApproval{
            "bash cannot run confined on this computer (" + *c.shell_unconfined +
            "), so this command would run with all of your rights. Every command is asked "
            "about until it can."};
    switch (c.level) {
    case PermissionLevel::AskBefore:
        if (c.connector_always_allowed)
            return *c.connector_always_allowed ? Verdict{verdict::Allow{}}
                                               : Verdict{verdict::RequireApproval{}};
        return llm::tool_requires_confirmation(c.tool) && !c.call_remembered
                   ? Verdict{verdict::RequireApproval{}}
                   : Verdict{verdict::Allow{}};
    case PermissionLevel::AlwaysAllow:
        return verdict::Allow{};
    case PermissionLevel::NeverAllow:
        break;
    }
    return verdict::Deny{with_tool(kBlockedText, c.tool)};
}

Verdict SensitivePathInspector::inspect(const ToolCallContext &c) const {
    if (const auto cmd = bash_command(c)) {
        if (auto touched = sensitive_word(*cmd))
            return verdict::RequireApproval{"bash touches " + *touched +
                                            ", which holds credentials or runs on its own. A "
                                            "standing permission does not cover it."};
        return verdict::Allow{};
    }
    const auto raw = path_arg(c);
    if (!raw)
        return verdict::Allow{};
    // The lexical form alone would let a link made elsewhere and pointing into a credential
    // folder pass, so the form with links resolved is checked too; and the places themselves,
    // where this home and its XDG folders put them, for a path that names them by no known name.
    std::optional<std::string> touched;
    if (std::string p = lexical(*raw); sensitive_entry(p))
        touched = std::move(p);
    else if (auto real = canonical_lower(*raw); real && sensitive_entry(*real))
        touched = std::move(real);
    else if (!in_shell_folder(*raw) && secret_places::containing(*raw))
        touched = canonical_lower(*raw).value_or(lexical(*raw));
    if (!touched) {
        if (c.tool == "write_file")
            if (const auto place = start_up_place(*raw))
                return verdict::RequireApproval{"write_file writes " + *raw + ", " + *place +
                                                ". A standing permission does not cover it."};
        // At always-allow the file tools reach what an unattended command reaches, no more. A
        // call remembered for its one path stays the learner's approval of that path.
        const bool unasked = c.level == PermissionLevel::AlwaysAllow;
        if (unasked && c.tool == "read_file" && !secret_places::unattended_may_read(*raw))
            return verdict::RequireApproval{
                "read_file reads " + *raw +
                ", which a command run without asking cannot read either (of the home it reads "
                "only the media, exports and tool folders, and no hidden entry). A standing "
                "permission does not cover it."};
        if (unasked && c.tool == "write_file" && !secret_places::unattended_may_write(*raw))
            return verdict::RequireApproval{
                "write_file writes " + *raw +
                ", outside the working folder of the commands run without asking, the only place "
                "they write. A standing permission does not cover it."};
        return verdict::Allow{};
    }
    return verdict::RequireApproval{std::string(c.tool) + " touches " + *touched +
                                    ", which holds credentials or runs on its own. A standing "
                                    "permission does not cover it."};
}

namespace {

// The library's own tools: what they give is the learner's study material.
egress::Source source_of(std::string_view tool) {
    if (tool == "search_library" || tool == "list_videos" || tool == "find_in_video" ||
        tool == "get_transcript")
        return egress::Source::Study;
    if (tool == "web_fetch" || tool == "web_crawl" || tool == "web_search")
        return egress::Source::Web;
    return egress::Source::Local;
}

} // namespace

std::vector<egress::Result> earlier_results(const ToolCallContext &c) {
    std::vector<egress::Result> out;
    if (!c.history)
        return out;
    std::map<std::string_view, std::string_view> tool_of_call;
    for (const auto &m : *c.history) {
        if (m.role == "assistant" && m.tool_calls)
            for (const auto &call : *m.tool_calls)
                tool_of_call[call.id] = call.function.name;
        if (m.role != "tool" || !m.content || !m.tool_call_id)
            continue;
        const auto it = tool_of_call.find(*m.tool_call_id);
        out.push_back(
            {*m.content, it == tool_of_call.end() ? egress::Source::Local : source_of(it->second)});
    }
    return out;
}

std::vector<std::string_view> system_texts(const ToolCallContext &c) {
    std::vector<std::string_view> out;
    if (c.history)
        for (const auto &m : *c.history)
            if (m.role == "system" && m.content)
                out.push_back(*m.content);
    return out;
}

Verdict EgressInspector::inspect(const ToolCallContext &c) const {
    if (built_in(c) && (c.tool == "web_fetch" || c.tool == "web_crawl")) {
        const auto url = string_member(c.arguments, c.tool == "web_fetch" ? "url" : "start_url");
        if (!url)
            return verdict::Allow{};
        if (auto w = egress::url_carries(*url, earlier_results(c), system_texts(c)))
            return verdict::RequireApproval{std::move(*w)};
        return verdict::Allow{};
    }
    const auto cmd = bash_command(c);
    if (!cmd)
        return verdict::Allow{};
    if (auto w = egress::warning(*cmd))
        return verdict::RequireApproval{std::move(*w)};
    return verdict::Allow{};
}

Verdict ThreatPatternInspector::inspect(const ToolCallContext &c) const {
    const auto cmd = bash_command(c);
    if (!cmd)
        return verdict::Allow{};
    if (auto w = threat_patterns::warning(*cmd))
        return verdict::RequireApproval{std::move(*w)};
    return verdict::Allow{};
}

Inspectors Inspectors::standard() {
    Inspectors in;
    in.list_.push_back(std::make_unique<RepetitionInspector>());
    in.list_.push_back(std::make_unique<SkillWriteInspector>());
    in.list_.push_back(std::make_unique<PermissionInspector>());
    in.list_.push_back(std::make_unique<SensitivePathInspector>());
    in.list_.push_back(std::make_unique<EgressInspector>());
    in.list_.push_back(std::make_unique<ThreatPatternInspector>());
    return in;
}

Review Inspectors::review(const ToolCallContext &c) const {
    Review r;
    for (const auto &inspector : list_)
        r.findings.push_back({inspector->name(), inspector->inspect(c)});
    r.decision = resolve(r.findings);
    return r;
}

Decision resolve(const std::vector<Finding> &findings) {
    for (const auto &f : findings)
        if (const auto *deny = std::get_if<verdict::Deny>(&f.verdict))
            return decision::Deny{deny->message};
    bool ask = false;
    std::vector<std::string> reasons;
    for (const auto &f : findings) {
        if (const auto *a = std::get_if<verdict::RequireApproval>(&f.verdict)) {
            ask = true;
            if (a->reason)
                reasons.push_back(*a->reason);
        }
    }
    if (ask)
        return decision::RequireApproval{std::move(reasons)};
    return decision::Allow{};
}

std::string_view severity(const ToolCallContext &c) {
    if (const auto cmd = bash_command(c)) {
        const auto found = threat_patterns::matches(*cmd);
        if (!found.empty() && found.front()->risk != threat_patterns::Risk::Moderate)
            return "destructive";
    }
    if (built_in(c))
        return "normal";
    if (c.destructive_hint)
        return "destructive";
    if (c.read_only_hint)
        return "read-only";
    return "normal";
}

std::string debug_form(const std::vector<Finding> &findings) {
    std::string out = "[";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        if (i)
            out += ", ";
        out += "Finding { inspector: ";
        escape_into(out, findings[i].inspector);
        out += ", verdict: ";
        std::visit(
            [&](const auto &v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, verdict::Allow>) {
                    out += "Allow";
                } else if constexpr (std::is_same_v<V, verdict::RequireApproval>) {
                    out += "RequireApproval(";
                    if (v.reason) {
                        out += "Some(";
                        escape_into(out, *v.reason);
                        out += ")";
                    } else {
                        out += "None";
                    }
                    out += ")";
                } else {
                    out += "Deny(";
                    escape_into(out, v.message);
                    out += ")";
                }
            },
            findings[i].verdict);
        out += " }";
    }
    return out + "]";
}

} // namespace lumora::tool_inspect
