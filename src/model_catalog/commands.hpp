#pragma once
// Commands of the model catalogue that touch only the models folder.
#include <string>

#include "model_catalog/catalog.hpp"

namespace lumora::model_catalog::commands {

// Every file of the row exists under the models folder (a ".part" file never counts).
bool is_fully_downloaded(const CatalogModel &row);

// Removes the row's files (and the row's own folder when it is left empty); removal failures are
// ignored. Throws lumora::Error("Unknown model: {}").
void delete_model(std::string id);

} // namespace lumora::model_catalog::commands
