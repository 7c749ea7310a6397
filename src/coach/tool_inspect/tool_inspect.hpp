#pragma once
// The six inspectors every coach tool call passes before it runs: the same call repeated, too many
// skill-library edits in a turn, the learner's standing permission (which never covers a shell
// that cannot run confined), a file path among the secret and start-up places (and a write into
// a hidden entry of the home at any depth, a bin folder or this program's start settings, and at
// always-allow any path an unattended command could not read or write), data
// of the turn carried out by a fetch or a shell command that sends or fetches data, and a
// shell command matching a known attack. Their verdicts resolve into one decision: allow, ask the
// learner (with reasons) or refuse (with a message for the model). The inspectors keep no state;
// everything they judge comes with the call, so one list may serve any number of turns at once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coach/egress.hpp"
#include "coach/tool_permissions.hpp"
#include "coach/turn.hpp"
#include "providers/llm/messages.hpp"

namespace lumora::tool_inspect {

// The call under review, borrowed from the loop for one review.
struct ToolCallContext {
    std::string_view tool;      // as the model called it (a connector tool's exposed name)
    std::string_view arguments; // the arguments text exactly as sent, unparsed
    const std::vector<llm::ToolLog> &tool_log; // the calls of this turn already decided
    std::optional<std::string_view> server_id; // connector tools only
    std::optional<std::string_view> tool_name; // the connector's own name of the tool
    bool read_only_hint = false;
    bool destructive_hint = false;
    // Absent exactly for built-in tools.
    std::optional<bool> connector_always_allowed;
    tool_permissions::PermissionLevel level = tool_permissions::PermissionLevel::AskBefore;
    // This exact call (see call_subject) was approved before with "remember".
    bool call_remembered = false;
    // The turn's messages so far, for what earlier tool calls returned; none when not known.
    const std::vector<llm::AgentMessage> *history = nullptr;
    // Why the shell cannot run confined here, set by the loop for a built-in `bash` call; none
    // when it can.
    std::optional<std::string> shell_unconfined = std::nullopt;
};

namespace verdict {
struct Allow {
    bool operator==(const Allow &) const = default;
};
struct RequireApproval {
    std::optional<std::string> reason;
    bool operator==(const RequireApproval &) const = default;
};
struct Deny {
    std::string message;
    bool operator==(const Deny &) const = default;
};
} // namespace verdict
using Verdict = std::variant<verdict::Allow, verdict::RequireApproval, verdict::Deny>;

struct Finding {
    std::string_view inspector;
    Verdict verdict;
    bool operator==(const Finding &) const = default;
};

namespace decision {
struct Allow {
    bool operator==(const Allow &) const = default;
};
struct RequireApproval {
    std::vector<std::string> reasons;
    bool operator==(const RequireApproval &) const = default;
};
struct Deny {
    std::string message;
    bool operator==(const Deny &) const = default;
};
} // namespace decision
using Decision = std::variant<decision::Allow, decision::RequireApproval, decision::Deny>;

struct Review {
    Decision decision;
    std::vector<Finding> findings; // one per inspector, in order
};

class ToolInspector {
  public:
    virtual ~ToolInspector() = default;
    virtual std::string_view name() const = 0;
    virtual Verdict inspect(const ToolCallContext &c) const = 0;
};

class RepetitionInspector final : public ToolInspector {
  public:
    std::string_view name() const override { return "repetition"; }
    Verdict inspect(const ToolCallContext &c) const override;
};
class SkillWriteInspector final : public ToolInspector {
  public:
    std::string_view name() const override { return "skill_write"; }
    Verdict inspect(const ToolCallContext &c) const override;
};
class PermissionInspector final : public ToolInspector {
  public:
    std::string_view name() const override { return "permission"; }
    Verdict inspect(const ToolCallContext &c) const override;
};
class SensitivePathInspector final : public ToolInspector {
  public:
    std::string_view name() const override { return "sensitive_path"; }
    Verdict inspect(const ToolCallContext &c) const override;
};
class EgressInspector final : public ToolInspector {
  public:
    std::string_view name() const override { return "egress"; }
    Verdict inspect(const ToolCallContext &c) const override;
};
class ThreatPatternInspector final : public ToolInspector {
  public:
    std::string_view name() const override { return "threat_pattern"; }
    Verdict inspect(const ToolCallContext &c) const override;
};

class Inspectors {
  public:
    // The six inspectors above, in that order.
    static Inspectors standard();
    // Runs every inspector on the context (none skipped, also after a denial) and resolves them.
    Review review(const ToolCallContext &c) const;
    const std::vector<std::unique_ptr<ToolInspector>> &list() const { return list_; }

  private:
    std::vector<std::unique_ptr<ToolInspector>> list_;
};

// The first denial decides; else every reason of the asking verdicts, in order (possibly none);
// else allow.
Decision resolve(const std::vector<Finding> &findings);

// The label of an approval request: "destructive", "read-only" or "normal".
std::string_view severity(const ToolCallContext &c);

// The texts earlier calls of the turn returned, each with where it came from (the library's own
// tools, the web tools or any other): what a fetch must not carry out unasked, and the links it
// may follow.
std::vector<egress::Result> earlier_results(const ToolCallContext &c);

// The system texts of the turn's messages: the coach's instructions, which hold the learner's
// profile and skills, and which a fetch must not carry out either.
std::vector<std::string_view> system_texts(const ToolCallContext &c);

// The "command" text of a built-in `bash` call; none otherwise or when it is not a JSON string.
std::optional<std::string> bash_command(const ToolCallContext &c);

// What a remembered approval of a built-in `bash`, `read_file` or `write_file` call covers: the
// exact command or the path as given. None for every other call: those tools are remembered
// whole.
std::optional<std::string> call_subject(const ToolCallContext &c);

// The "path" of a built-in `read_file` or `write_file` call with ".", ".." and empty parts
// resolved lexically, one leading "/", lower-cased; none otherwise.
std::optional<std::string> normalized_path_arg(const ToolCallContext &c);

// The first sensitive entry (secret_places::lexical_entries, the secret and start-up places by
// name) the lower-cased path falls under; none when it is not sensitive.
std::optional<std::string_view> sensitive_entry(std::string_view lower_path);

// The first word of a shell command that names a sensitive place, in its lexical lower-case form;
// none when no word does.
std::optional<std::string> sensitive_word(std::string_view command);

// The findings as the refusal log line shows them:
// [Finding { inspector: "repetition", verdict: Deny("...") }, ...]
std::string debug_form(const std::vector<Finding> &findings);

} // namespace lumora::tool_inspect
