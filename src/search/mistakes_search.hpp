#pragma once
// The table "mistakes" of the learner's two vector stores ("learner_lancedb": mistakes the coach
// noted; "saved_lancedb": expressions the learner kept), in the folder given to every call; no
// connection is kept between calls; its lifecycle is the vector tables' shared one
// (search/vector_table.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "search/vector_db/store.hpp"
#include "search/vector_db/vector_db.hpp"
#include "search/vector_table.hpp"

namespace lumora::mistakes_search {

inline constexpr const char *kTableName = "mistakes";

// A stored row without its embedding.
struct StoredMistake {
    std::string id;
    std::string speaker_id;
    std::string category;
    std::string text;
    std::int64_t video_id = 0;
    std::int64_t created_at = 0;
    bool operator==(const StoredMistake &) const = default;
};

// A row to write: the stored row and the embedding of its text.
struct MistakeRecord : StoredMistake {
    std::vector<float> embedding;
    bool operator==(const MistakeRecord &) const = default;
};

// A row read back for a speaker.
struct MistakeRow {
    std::string category;
    std::string text;
    std::vector<float> embedding;
};

// The table's family: its columns in table order, indexes and the words of its errors.
const vector_table::Family<StoredMistake, MistakeRecord> &family();

vector_db::Schema schema(std::int32_t width);
// The table as it is made: its layout and the filtered columns.
vector_db::TableSpec table_spec(std::int32_t width);
// One batch of every record. Embeddings of unequal width fail with the list's own error; a batch
// that cannot be formed otherwise fails with "Failed to build RecordBatch for mistakes".
std::pair<vector_db::Schema, vector_db::Batch> build_batch(std::span<const MistakeRecord> records);
// The writers (write_records, drop_table) pass the folder's write gate, so they wait while the
// table is being rewritten.
void write_records(const std::filesystem::path &folder, std::vector<MistakeRecord> records);
vector_db::Table ensure_table(const std::filesystem::path &folder, std::int32_t width);
std::optional<vector_db::Table> open_if_exists(const std::filesystem::path &folder);
std::unordered_set<std::string> get_indexed_ids(const std::filesystem::path &folder);
// The speaker id is bound as a value: it is compared exactly, whatever it holds.
std::vector<MistakeRow> load_for_speaker(const std::filesystem::path &folder,
                                         const std::string &speaker_id);
// How the speaker's filter reads in logs: "speaker_id = '{}'" with single quotes doubled.
std::string speaker_filter_text(const std::string &speaker_id);
std::vector<StoredMistake> read_all_rows(const std::filesystem::path &folder);
// Up to `limit` stored rows after position `after`, and the position to continue from; a missing
// or mistyped column fails as read_all_rows does.
std::pair<std::vector<StoredMistake>, std::int64_t>
read_rows_after(vector_db::Table &table, std::int64_t after, std::size_t limit);
std::pair<std::vector<MistakeRecord>, std::size_t>
embed_records(std::vector<StoredMistake> rows,
              vector_db::Embedder &embedder = vector_db::local_embedder());
void drop_table(const std::filesystem::path &folder);

} // namespace lumora::mistakes_search
