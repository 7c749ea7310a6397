/*
 * Turns a JSON list into replace-once edits, giving up at the first item that does not decode.
 */
#include "coach/skill_edits.hpp"

#include <string>

#include "base/error.hpp"
#include "base/json_reply.hpp"

namespace lumora::llm {

std::vector<skills::SkillEdit> skill_edits_from(const nlohmann::json &edits) {
    if (edits.is_null())
        return {};
    try {
        // Checked inside the try, so a value that is not a list gets the same prefix as a bad
        // item.
        if (!edits.is_array())
            commands::mismatch(edits, "a sequence");
        std::vector<skills::SkillEdit> out;
        for (const auto &item : edits)
            out.push_back({json_reply::member<std::string>(item, "old"),
                           json_reply::member<std::string>(item, "new")});
        return out;
    } catch (const commands::DecodeError &e) {
        throw Error(std::string("bad edits: ") + e.what());
    }
}

} // namespace lumora::llm
