/*
 * Lists the model catalogue's commands and binds each name straight to a catalogue function, with
 * no logic in between.
 */
#include "commands/speech/models.hpp"

#include "commands/table.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "speech/model_catalog/download.hpp"
#include "speech/model_catalog/status.hpp"

namespace lumora::commands {

std::vector<CommandSpec> models_commands() {
    namespace catalog = model_catalog::commands;
    // The "engine" argument is read by the Decode specialisation in this file's own header, which
    // refuses a value that is not a string or not one of the four names.
    return {
        {"model_setup_status", Sync, FailureType::None,
         handler(&catalog::model_setup_status, {"engine"})},
        {"detect_system", Sync, FailureType::None, handler(&catalog::detect_system)},
        {"system_ram_gb", Sync, FailureType::None, handler(&catalog::system_ram_gb)},
        {"download_model", Async, FailureType::Text,
         handler(&catalog::download_model, {"app", "state", "id"})},
        {"cancel_model_download", Sync, FailureType::None,
         handler(&catalog::cancel_model_download, {"state", "id"})},
        {"delete_model", Sync, FailureType::Text, handler(&model_catalog::remove_model, {"id"})},
    };
}

} // namespace lumora::commands
