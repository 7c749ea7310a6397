#pragma once
// The capabilities a scheduled coach job may be granted, by their wire names. Four of them are
// elevated (shell, file writing, skill writing, deleting user data): they have names so that a
// request for them can be recognised, but every reading of a grant drops them, so no unattended
// run reaches those powers whatever its job record says.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::scheduler::capability {

enum class Capability {
    WebSearch,
    WebFetch,
    WebCrawl,
    ReadLibrary,
    ReadLearnerData,
    UseSkill,
    WriteArtifact,
    WriteStudyData,
    Notify,
    // Elevated: never granted.
    Shell,
    WriteFile,
    WriteSkill,
    DeleteUserData,
};

std::string_view wire_name(Capability c);
// The capability of that exact wire name (case matters); none for any other text.
std::optional<Capability> from_wire(std::string_view name);
bool is_grantable(Capability c);

// A grant from its stored form, a JSON array of names: the grantable capabilities in order,
// repeats kept, everything else dropped. Text that is not JSON, not an array, or an array with an
// element that is not a string grants nothing.
std::vector<Capability> parse_grant(std::string_view text);
// The stored form: the wire names in order as a compact JSON array.
std::string grant_to_json(const std::vector<Capability> &grant);

// The tools the grant unlocks, in grant order, each once; capabilities without tools add none.
std::vector<std::string> tool_names_for(const std::vector<Capability> &grant);

} // namespace lumora::scheduler::capability
