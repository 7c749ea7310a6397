/*
 * Checks for and deletes a catalogue row's files, each taken from the row's own list and joined to
 * the models folder.
 */
#include "model_catalog/commands.hpp"

#include <system_error>

#include "base/error.hpp"

namespace lumora::model_catalog::commands {
namespace fs = std::filesystem;

bool is_fully_downloaded(const CatalogModel &row) {
    const fs::path dir = models_dir();
    for (const auto &rel : row.files()) {
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as missing instead of
        // throwing.
        if (!fs::exists(dir / rel, ec))
            return false;
    }
    return true;
}

void delete_model(std::string id) {
    const CatalogModel *row = find(id);
    if (!row)
        throw Error("Unknown model: " + id);
    const fs::path dir = models_dir();
    std::error_code ec;
    // The files go first, since the folder below can be removed only once empty.
    for (const auto &rel : row->files())
        fs::remove(dir / rel, ec);
    if (const auto *folder = std::get_if<FolderSource>(&row->source)) {
        // remove() takes only an empty folder.
        fs::remove(dir / folder->folder_name, ec);
    }
}

} // namespace lumora::model_catalog::commands
