#pragma once
// The table of known ways a shell command can harm the learner's machine or leak secrets, and its
// search. The coach's inspectors ask the learner before a command that matches runs; nothing here
// refuses anything. The patterns are compiled once per process and searched in time linear in the
// command's length, so a long command cannot stall a turn.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pcre_regex.hpp"

namespace lumora::threat_patterns {

// Lowest first. A row above Moderate makes an approval request "destructive".
enum class Risk { Moderate, High, Critical };

struct ThreatPattern {
    std::string_view name;        // used in the log
    std::string_view description; // shown to the learner
    std::string_view pattern;
    Risk risk;
    // The same attack in its Linux forms, matched as a further alternative of the row; empty when
    // the row needs none.
    std::string_view linux_pattern = {};
};

// The 16 rows in their order, which breaks ties between rows of equal risk.
extern const std::array<ThreatPattern, 16> TABLE;

// One compiled row: its index in TABLE, its pattern and its Linux alternative (absent when the row
// has none or it did not compile).
struct CompiledRow {
    std::size_t index;
    std::unique_ptr<pcre::LinearRegex> expression;
    std::unique_ptr<pcre::LinearRegex> linux_expression;
};

// The rows whose patterns compiled, in table order; built on first use, shared afterwards. A row
// that does not compile is logged ("threat pattern {name} failed to compile: {error}") and left
// out.
const std::vector<CompiledRow> &compiled();

// The rows that match anywhere in the command, highest risk first, table order among equals.
std::vector<const ThreatPattern *> matches(std::string_view command);

// None without a match; the first row's description, followed by " (and {n} other flagged
// pattern{s})" when more rows match.
std::optional<std::string> warning(std::string_view command);

} // namespace lumora::threat_patterns
