#pragma once
// Keeps the vector stores in step with the embedding model. Vectors of two models cannot be
// compared, and the model is chosen anew at every start, so the setting "embedding_model_version"
// records which model made the stored vectors; when it differs from the active model a start-up
// task re-embeds every stored text (library memory, mistakes, saved expressions), empties the
// note vectors and then records the new marker. A failed run leaves the marker as it was, so the
// next start tries again.
//
// A table is rewritten beside the old one and swapped in at the end, in one transaction, so a
// failure leaves the old rows in place; the store's write gate is held from the first read to
// the swap, so rows written meanwhile wait and then land in the new table. Rows are read and
// embedded a page at a time.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "search/vector_db/vector_db.hpp"

namespace lumora {
class App;
}
namespace lumora::db {
class Database;
}
namespace lumora::text_embed {
struct EmbedModel;
}

namespace lumora::embed_migrate {

inline constexpr const char *kMarkerKey = "embedding_model_version";
// Rows read, embedded and written together; the memory a table's rewrite needs stays this big.
inline constexpr std::size_t kPageRows = 2048;

// "{name}/384".
std::string marker_value(const text_embed::EmbedModel &model);
// The program's active model's marker (choosing the model if that has not happened yet).
std::string marker_value();

// False only when the stored marker equals `marker` byte for byte; a missing or unreadable one
// needs the migration.
bool needs_migration(const db::Database &db, std::string_view marker);
bool needs_migration(const db::Database &db);

// What a run embeds with and records, and when it gives up: `stop` (may be null) is looked at
// between pages; a raised flag fails the run with "stopped".
struct Model {
    vector_db::Embedder *embedder = &vector_db::local_embedder();
    std::string marker;
    const std::atomic<bool> *stop = nullptr;
};
// The program's embedder and marker.
Model program_model();

// Re-embeds the table "media_search" of one store / the table "mistakes" of one store. No table:
// nothing. An empty table is dropped. Any failed chunk fails the whole table before it changes:
// "media_search re-embed had {} failed chunk(s); aborting before drop" ("mistakes ..."), the
// number counting rows.
void reembed_lance_media(const std::filesystem::path &folder, const Model &model);
void reembed_lance_mistakes(const std::filesystem::path &folder, const Model &model);

// The three stores in order, then the note vectors emptied, then the marker written; stops at
// the first failure (throws lumora::Error) without undoing the steps before it.
void run(const db::Database &db, const std::filesystem::path &memory_folder,
         const std::filesystem::path &learner_folder, const std::filesystem::path &saved_folder,
         const Model &model);

// The start-up task's body: nothing when the marker is current; otherwise "embed migration:
// starting", the run, and "embed migration: done" or "embed migration failed (will retry next
// launch): {}". Never throws.
void migrate_at_startup(const db::Database &db, const std::filesystem::path &memory_folder,
                        const std::filesystem::path &learner_folder,
                        const std::filesystem::path &saved_folder, const Model &model);

// Starts the task on the asynchronous pool over the three stores of the application-data folder
// ("memory_lancedb", "learner_lancedb", "saved_lancedb"), nothing awaiting it; an exit hook asks
// it to stop between pages, so a long migration does not hold the exit (the next start resumes).
void start(App &app, const db::Database &db, const std::filesystem::path &data_dir);

} // namespace lumora::embed_migrate
