#pragma once
// The model catalogue's commands: what is installed and in use per engine, the machine's probe,
// and downloading and removing catalogue models.
#include <string>
#include <vector>

namespace lumora::commands {
struct CommandSpec;
}

namespace lumora::commands::models {

void delete_model(std::string id);

} // namespace lumora::commands::models

namespace lumora::commands {
std::vector<CommandSpec> models_commands();
}
