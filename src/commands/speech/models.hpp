#pragma once
// The model catalogue's commands: what is installed and in use per engine, the machine's probe,
// and downloading and removing catalogue models.
#include <string>
#include <vector>

#include "base/json_decode.hpp"
#include "speech/model_catalog/catalog.hpp"

namespace lumora::commands {
struct CommandSpec;
std::vector<CommandSpec> models_commands();
} // namespace lumora::commands

namespace lumora::commands {
// The "engine" argument: one of the four engine names.
template <> struct Decode<model_catalog::Engine> {
    static constexpr bool optional = false;
    static model_catalog::Engine from(const nlohmann::json &v) {
        if (!v.is_string())
            mismatch(v, "a string");
        if (auto e = model_catalog::parse_engine(v.get_ref<const std::string &>()))
            return *e;
        throw DecodeError("unknown variant `" + v.get<std::string>() +
                          "`, expected one of `whisper` `llm` `tts` `embed`");
    }
};
} // namespace lumora::commands
