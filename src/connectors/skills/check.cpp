/*
 * Turns a skill's description and Markdown body into a list of findings, then that list into text
 * for a model to read. check_skill loads the skill and runs static_findings, which joins the
 * length check with a PATH lookup of what extract_commands collected; run_review can then add one
 * more finding from the language model. Commands are picked out by a line-by-line text scan, not a
 * shell parser, so it works by rules of thumb. The file keeps no mutable state between calls: PATH
 * is read again on each static check.
 */
#include "connectors/skills/check.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "connectors/mcp/path_env.hpp"
#include "providers/complete.hpp"
#include "providers/config.hpp"

namespace lumora::skills::skill_check {

namespace {

constexpr std::size_t kShortDescription = 40;
constexpr std::size_t kLongDescription = 250;
// Only quoted in the message of check_description, not enforced here. validate_agent_description
// in edit.cpp refuses longer texts by its own kMaxDescriptionChars, also 300, so the two numbers
// must change together.
constexpr std::size_t kDescriptionLimit = 300;

// Words that begin a shell line without naming a program to look for.
constexpr std::array<std::string_view, 34> kNotCommands = {
    "cd",     "echo", "export", "read", "set",      "unset", "exit", "return", "shift",
    "source", ".",    "if",     "then", "else",     "elif",  "fi",   "for",    "while",
    "do",     "done", "case",   "esac", "function", "local", "test", "true",   "false",
    "eval",   "exec", "trap",   "wait", "printf",   "pwd",   "alias"};

// The shell's reserved words and builtins: never looked up on the PATH.
constexpr std::array<std::string_view, 83> kShellWords = {
    "if",        "then",     "else",     "elif",    "fi",       "case",    "esac",     "for",
    "select",    "while",    "until",    "do",      "done",     "in",      "function", "time",
    "coproc",    "[[",       "]]",       "!",       "{",        "}",       ".",        ":",
    "[",         "alias",    "bg",       "bind",    "break",    "builtin", "caller",   "cd",
    "command",   "compgen",  "complete", "compopt", "continue", "declare", "dirs",     "disown",
    "echo",      "enable",   "eval",     "exec",    "exit",     "export",  "false",    "fc",
    "fg",        "getopts",  "hash",     "help",    "history",  "jobs",    "kill",     "let",
    "local",     "logout",   "mapfile",  "popd",    "printf",   "pushd",   "pwd",      "read",
    "readarray", "readonly", "return",   "set",     "shift",    "shopt",   "source",   "suspend",
    "test",      "times",    "trap",     "true",    "type",     "typeset", "ulimit",   "umask",
    "unalias",   "unset",    "wait"};

// Compared with the whole lower-cased tag: "```Bash" matches, while "```bash title=x" or a fence
// without a tag does not open a shell block.
constexpr std::array<std::string_view, 5> kShellTags = {"sh", "zsh", "bash", "shell", "console"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N> &words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// `firsts` is a set of single characters, not a prefix: the word matches if its first character is
// any one of them.
bool starts_with_any(std::string_view word, std::string_view firsts) {
    return !word.empty() && firsts.find(word.front()) != std::string_view::npos;
}

// Strips every leading and trailing `quote`, paired or not, so a word cut off inside a quoted
// text, such as "\"my", still loses its mark.
std::string_view strip_both(std::string_view word, char quote) {
    while (!word.empty() && word.front() == quote)
        word.remove_prefix(1);
    while (!word.empty() && word.back() == quote)
        word.remove_suffix(1);
    return word;
}

// The command a piece of a shell line starts with, if it names one.
std::optional<std::string> command_of(std::string_view piece) {
    const auto words = utf8::split_white_space(piece);
    if (words.empty())
        return std::nullopt;
    // Only the first word counts: "sudo apt install x" gives "sudo" alone, and "do git pull" gives
    // nothing because "do" is in kNotCommands.
    std::string_view word = words.front();
    while (!word.empty() && word.front() == '$')
        word.remove_prefix(1);
    word = strip_both(strip_both(word, '"'), '\'');
    // An assignment hides the command after it on the same piece; that one is not looked at.
    if (word.empty() || starts_with_any(word, "-<>%{") ||
        word.find('=') != std::string_view::npos || contains(kNotCommands, word))
        return std::nullopt;
    return std::string(word);
}

// Cut at every "|" and ";", then each piece at every "&&"; quotes are not respected.
std::vector<std::string_view> pieces_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is flushed too; the size test comes first,
    // which keeps line[i] in range. "a | b && c" gives "a ", " b " and " c". "||" leaves an empty
    // piece between its bars, which command_of turns into nothing.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] != '|' && line[i] != ';')
            continue;
        std::string_view part = line.substr(start, i - start);
        for (auto amp = part.find("&&"); amp != std::string_view::npos; amp = part.find("&&")) {
            out.push_back(part.substr(0, amp));
            part.remove_prefix(amp + 2);
        }
        out.push_back(part);
        start = i + 1;
    }
    return out;
}

// getenv returns null for an unset variable, and building a string from null is undefined, hence
// the test first. A PATH that is not valid UTF-8 is treated like an unset one.
std::string process_path() {
    const char *path = std::getenv("PATH");
    return path && utf8::is_valid(path) ? std::string(path) : std::string();
}

std::string as_lines(const std::vector<SkillFinding> &findings) {
    std::string out;
    for (const auto &f : findings)
        out += (out.empty() ? "- " : "\n- ") + f.message;
    return out;
}

} // namespace

// nlohmann finds this overload by the argument's namespace. The ordered type keeps keys in
// insertion order, so the order of these assignments is the order in the output.
void to_json(nlohmann::ordered_json &j, const SkillFinding &f) {
    j = nlohmann::ordered_json::object();
    j["kind"] = f.kind;
    j["severity"] = f.severity;
    j["message"] = f.message;
}

void to_json(nlohmann::ordered_json &j, const SkillReport &r) {
    j = nlohmann::ordered_json::object();
    j["name"] = r.name;
    // Made an array before the loop, so a report without findings serialises as [] and not as
    // null.
    j["findings"] = nlohmann::ordered_json::array();
    for (const auto &f : r.findings)
        j["findings"].push_back(f);
}

// A small state machine over the lines: `in_shell` says whether the current fenced block has a
// shell tag, `continued` whether the previous command line ended in a backslash. The search for
// repeats is linear and keeps `out` in order of first appearance.
std::vector<std::string> extract_commands(std::string_view body) {
    std::vector<std::string> out;
    bool in_shell = false, continued = false;
    for (const auto raw : utf8::lines(body)) {
        const auto line = utf8::trim(raw);
        if (line.substr(0, 3) == "```") {
            // Inside a shell block any line starting with three backticks closes it, whatever
            // follows them; outside one, the tag decides.
            if (in_shell) {
                in_shell = false;
            } else {
                auto tag = line;
                while (!tag.empty() && tag.front() == '`')
                    tag.remove_prefix(1);
                in_shell = contains(kShellTags, unicode::to_lower(utf8::trim(tag)));
            }
            // Without this reset, a block whose last line ends in a backslash would make the first
            // command of the next shell block be skipped as a continuation.
            continued = false;
            continue;
        }
        // Testing for an empty line here is what allows line.back() below. Skipped lines leave
        // `continued` as it was.
        if (!in_shell || line.empty() || line.front() == '#')
            continue;
        // A continuation line is skipped whole, since it usually starts with an argument: after
        // "ffmpeg -i a.mp4 \" the line "-vn b.mp3 | tee log" adds nothing, not even "tee".
        const bool ends_continued = line.back() == '\\';
        if (!continued)
            for (const auto piece : pieces_of(line))
                if (auto command = command_of(piece);
                    command && std::find(out.begin(), out.end(), *command) == out.end())
                    out.push_back(std::move(*command));
        continued = ends_continued;
    }
    return out;
}

// Lengths of exactly 40 and 250 are both quiet; 39 warns and 251 gives the "info" finding. The
// text is measured as given, without trimming.
std::vector<SkillFinding> check_description(std::string_view description) {
    const std::size_t chars = utf8::length(description);
    if (chars > kLongDescription)
        return {{"description-length", "info",
                 fmt::format("The description is {} characters, close to the {} limit — another "
                             "trigger phrase would be rejected.",
                             chars, kDescriptionLimit)}};
    if (chars < kShortDescription)
        return {SkillFinding::warn(
            "description-length",
            fmt::format("The description is only {} characters. Short descriptions rarely match "
                        "a real request, so the skill may never fire.",
                        chars))};
    return {};
}

std::vector<SkillFinding> static_findings(std::string_view description, std::string_view body) {
    auto findings = check_description(description);
    const std::string path = process_path();
    for (const auto &command : extract_commands(body)) {
        // The shell's own words are tested before the lookup, because a builtin such as "ulimit"
        // need not exist as a program file. extract_commands lets such words through when
        // kNotCommands lacks them.
        if (contains(kShellWords, command) || mcp::path_env::resolve_in_path(command, path))
            continue;
        // A slash marks a path and not a name searched for along PATH, so the two cases need
        // different advice.
        if (command.find('/') != std::string::npos)
            findings.push_back(SkillFinding::warn(
                "unresolved-path",
                fmt::format("`{}` does not exist. The agent's shell runs in a temporary "
                            "directory, so a relative path like this points nowhere — use an "
                            "absolute path or ask the user where the tool lives.",
                            command)));
        else
            findings.push_back(SkillFinding::warn(
                "missing-command",
                fmt::format("`{}` is not on this app's PATH, so the skill will fail here. Have "
                            "the skill check for it and tell the user how to install it.",
                            command)));
    }
    return findings;
}

// The name and body go in as format arguments, which fmt does not parse again, so braces in a
// skill's shell code stay as they are.
std::string review_prompt(std::string_view name, std::string_view body,
                          const std::vector<SkillFinding> &known) {
    const std::string known_block =
        known.empty() ? std::string("None found by automated checks.") : as_lines(known);
    return fmt::format(
        "You are reviewing a saved skill — a set of instructions an AI agent will follow later on "
        "this user's own computer. Predict what will actually go wrong on a real run.\n\nFocus on "
        "consequences a reader would miss: commands whose flags produce a wrong or wasteful "
        "result (file sizes, quality, overwritten data), steps that assume state earlier steps "
        "did not create, and instructions vague enough that a weaker model would skip them. "
        "Ignore style.\n\nAlready known from automated checks (do not repeat these):\n{}\n\nReply "
        "with at most three findings, one line each, most serious first, each naming the "
        "concrete consequence. If the skill looks sound, reply exactly: OK\n\nSkill "
        "\"{}\":\n---\n{}\n---",
        known_block, name, body);
}

std::optional<SkillFinding> run_review(std::string_view name, std::string_view body,
                                       const std::vector<SkillFinding> &known,
                                       const llm_provider::CallStop &stop) {
    // Declared outside the try block because the verdict is read after it.
    std::string answer;
    try {
        const auto config = llm_provider::config::resolve_active_config();
        llm_provider::CompletionOpts opts;
        opts.max_tokens = 400;
        opts.temperature = 0.2f;
        const auto reply = llm_provider::complete(
            config, {llm::AgentMessage::user(review_prompt(name, body, known))}, opts, stop);
        if (!reply.content)
            return std::nullopt;
        answer = std::string(utf8::trim(config.parse_text(*reply.content).answer));
    } catch (const std::exception &) {
        // The review is a bonus: no provider or a failed call leaves the static findings alone.
        return std::nullopt;
    }
    // "ok" in any case counts as no finding only when it is the whole answer; the capital "OK" is
    // a prefix test, so "OK." counts as well.
    if (answer.empty() || (answer.size() == 2 && utf8::ascii_lower(answer) == "ok") ||
        answer.rfind("OK", 0) == 0)
        return std::nullopt;
    // The reply is not split: up to three requested lines become the message of a single finding.
    return SkillFinding::warn("review", answer);
}

SkillReport check_skill(const SkillsState &state, std::string_view name, bool with_review,
                        const llm_provider::CallStop &stop) {
    const SkillDetail skill = get_skill_inner(state, name);
    SkillReport report{skill.name, static_findings(skill.description, skill.body)};
    // The review receives report.findings before its own result is appended, so the prompt lists
    // just the static findings as already known.
    if (with_review)
        if (auto finding = run_review(skill.name, skill.body, report.findings, stop))
            report.findings.push_back(std::move(*finding));
    return report;
}

// The leading blank line sets this text off from the tool result it is appended to; the empty
// string lets a caller append without testing first.
std::string findings_for_tool_result(const std::vector<SkillFinding> &findings) {
    if (findings.empty())
        return "";
    return fmt::format("\n\nAn automatic check of the saved skill found problems:\n{}\nTell the "
                       "user about these plainly and offer to fix them — the skill is saved "
                       "either way.",
                       as_lines(findings));
}

// Unlike the text after a first save, this one tells the model to stop, since offering another fix
// after each update could lead to a loop of update_skill calls.
std::string findings_after_update(const std::vector<SkillFinding> &findings) {
    if (findings.empty())
        return "";
    return fmt::format("\n\nChecks still report:\n{}\nReport this to the user and stop. Do not "
                       "call update_skill again unless they ask you to.",
                       as_lines(findings));
}

} // namespace lumora::skills::skill_check
