#pragma once
// The mistakes table of a small vector store: rows of a learner's mistakes (or saved expressions)
// with the embedding of their text, one store per folder. A store is one SQLite file in its folder
// with the vectors as little-endian 32-bit float blobs; every value is bound as a parameter, so a
// speaker id is only ever data. Each call opens its own connection and closes it at the end.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace lumora::mistakes_search {

// The store's file inside its folder.
inline constexpr const char *kStoreFileName = "mistakes.sqlite3";

// One row to write.
struct MistakeRecord {
    std::string id;
    std::string speaker_id;
    std::string category;
    std::string text;
    std::vector<float> embedding;
    std::int64_t video_id = 0;
    std::int64_t created_at = 0;
};

// One row read back for a speaker.
struct MistakeRow {
    std::string category;
    std::string text;
    std::vector<float> embedding;
    bool operator==(const MistakeRow &) const = default;
};

// Appends the records in one transaction, creating the folder, the store and its table "mistakes"
// (with the first record's embedding width, fixed from then on) when absent. Nothing is replaced
// or de-duplicated here. An empty list touches nothing. Embeddings of unequal width, or of a width
// other than the table's, fail before anything is written.
void write_records(const std::filesystem::path &folder, const std::vector<MistakeRecord> &records);
// Every stored id, of all speakers; empty when the store or its table does not exist.
std::unordered_set<std::string> get_indexed_ids(const std::filesystem::path &folder);
// Every row of the speaker (compared exactly), in the order they were written; empty when the
// store or its table does not exist.
std::vector<MistakeRow> load_for_speaker(const std::filesystem::path &folder,
                                         const std::string &speaker_id);

} // namespace lumora::mistakes_search
