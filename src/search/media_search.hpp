#pragma once
// The library memory's vector table "media_search": subtitle chunks, subtitle notes and study
// notes with the embedding of their text, in the vector store of a folder given to every call
// (no connection is kept between calls); its lifecycle is the vector tables' shared one
// (search/vector_table.hpp). Hybrid search runs the gated nearest-neighbour query and the
// full-text query over it and fuses the two rankings.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "search/vector_db/store.hpp"
#include "search/vector_db/vector_db.hpp"
#include "search/vector_table.hpp"

namespace lumora::media_search {

inline constexpr const char *kTableName = "media_search";
inline constexpr std::size_t kVectorCandidates = 20;
inline constexpr std::size_t kTextCandidates = 20;
inline constexpr unsigned kRrfK = 60;

// A stored row without its embedding.
struct NoteRow {
    std::string id;
    std::string source_type;
    std::int64_t source_id = 0;
    std::int64_t video_id = 0;
    std::string video_title;
    double start_time = 0;
    double end_time = 0;
    std::string text;
    bool operator==(const NoteRow &) const = default;
};

// A row to write: the stored row and the embedding of its text.
struct NoteRecord : NoteRow {
    std::vector<float> embedding;
    bool operator==(const NoteRecord &) const = default;
};

} // namespace lumora::media_search

namespace lumora::vector_db {

// One row found in the table, with its distance to the query vector (0 for a row from a query
// that reports none).
struct SearchResult : media_search::NoteRow {
    float distance = 0;
    bool operator==(const SearchResult &) const = default;
};

} // namespace lumora::vector_db

namespace lumora::media_search {

// The table's family: its columns in table order, indexes and the words of its errors.
const vector_table::Family<NoteRow, NoteRecord> &family();

// Which rows a search or a delete concerns: the source types among the known ones and one video.
// Its values are bound as parameters; `predicate_text` is how logs show it.
struct Filter {
    std::optional<std::vector<std::string>> source_types;
    std::optional<std::int64_t> video_id;
    vector_db::Filter to_store() const;
    // "source_type IN ('a', 'b') AND video_id = 5"
    std::string predicate_text() const;
};

vector_db::Schema schema(std::int32_t width);
// The table as it is made: its layout, the filtered columns and the full-text index on "text".
vector_db::TableSpec table_spec(std::int32_t width);
// One batch of every record; "Failed to build RecordBatch for media_search" over the cause when
// the records cannot form one (an embedding of another width than the first's).
std::pair<vector_db::Schema, vector_db::Batch> build_batch(std::span<const NoteRecord> records);

// A column by its exact name and type, else "media_search: missing column '{}'".
const std::vector<std::string> &col_str(const vector_db::Batch &batch, const std::string &name);
const std::vector<std::int64_t> &col_i64(const vector_db::Batch &batch, const std::string &name);
const std::vector<double> &col_f64(const vector_db::Batch &batch, const std::string &name);
std::vector<vector_db::SearchResult> batches_to_results(std::span<const vector_db::Batch> batches);

std::optional<vector_db::Table> open_if_exists(const std::filesystem::path &folder);
vector_db::Table ensure_table(const std::filesystem::path &folder, std::int32_t width);
void write_records(const std::filesystem::path &folder, std::vector<NoteRecord> records);
// Deletes the rows that pass `filter` and writes the records in one transaction; nothing changes
// when any of it fails. Without records nothing is made (a delete_by_filter).
void replace_records(const std::filesystem::path &folder, const Filter &filter,
                     std::vector<NoteRecord> records);
// replace_records for records that come in parts while they are made: the store's transaction
// (and its write lock) is taken at the first part, which deletes the rows that pass `filter`;
// nothing is seen by searches before commit(), and nothing changes when it is destroyed
// uncommitted. Errors as replace_records'.
class Replacement {
  public:
    Replacement(const std::filesystem::path &folder, const Filter &filter);
    ~Replacement();
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    void add(std::span<const NoteRecord> records);
    void commit();

  private:
    struct State;
    std::unique_ptr<State> state_;
};
// Embeds the texts as passages (chunks of 32, 4 in flight); never fails: failed rows are counted.
std::pair<std::vector<NoteRecord>, std::size_t>
embed_records(std::vector<NoteRow> rows,
              vector_db::Embedder &embedder = vector_db::local_embedder());
// Rows written and rows failed; never fails.
std::pair<std::size_t, std::size_t>
index_records(const std::filesystem::path &folder, std::vector<NoteRow> rows,
              vector_db::Embedder &embedder = vector_db::local_embedder());
std::vector<NoteRow> read_all_rows(const std::filesystem::path &folder);
// Up to `limit` stored rows after position `after`, and the position to continue from; a missing
// or mistyped column fails as read_all_rows does.
std::pair<std::vector<NoteRow>, std::int64_t>
read_rows_after(vector_db::Table &table, std::int64_t after, std::size_t limit);
// The writers (write_records, delete_by_filter, drop_table and index_records through
// write_records) pass the folder's write gate, so they wait while the table is being rewritten.
void delete_by_filter(const std::filesystem::path &folder, const Filter &filter);
void drop_table(const std::filesystem::path &folder);

// Hybrid search with the active embedding model's distance gate.
std::vector<vector_db::SearchResult> search_hybrid(std::span<const float> query_vector,
                                                   const std::filesystem::path &folder,
                                                   const std::string &query_text, std::size_t top_k,
                                                   const std::optional<Filter> &filter);
// The same with a given gate.
std::vector<vector_db::SearchResult>
search_hybrid_gated(std::span<const float> query_vector, const std::filesystem::path &folder,
                    const std::string &query_text, std::size_t top_k,
                    const std::optional<Filter> &filter, float gate);
std::vector<vector_db::SearchResult> gate_by_distance(std::vector<vector_db::SearchResult> results,
                                                      float gate);
std::vector<std::string> rrf_fuse(const std::vector<std::string> &first,
                                  const std::vector<std::string> &second, unsigned k,
                                  std::size_t top_k);

} // namespace lumora::media_search
