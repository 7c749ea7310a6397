/*
 * Keeps the learner's mistake rows in a vector table by binding the shared vector_table templates
 * to one row layout. family() describes that layout once, and the thin functions here pass it on
 * together with a folder or an open table, so schema, writing, reading and embedding all agree on
 * the columns. load_for_speaker goes its own way: it opens the table and queries it directly,
 * because it needs the embeddings next to the text. The only state held here is the constant
 * family, so each call finds its table through its arguments.
 */
#include "search/mistakes_search.hpp"

namespace lumora::mistakes_search {

namespace fs = std::filesystem;

// Built on the first call and kept until the program ends, so callers may hold the reference. C++
// makes that first initialisation happen once even when several threads arrive together.
const vector_table::Family<StoredMistake, MistakeRecord> &family() {
    // Each column name is paired with the member it fills. load_for_speaker repeats "speaker_id",
    // "category" and "text" as plain strings, so a renamed column must be changed there too.
    static const vector_table::Family<StoredMistake, MistakeRecord> mistakes{
        {.table = kTableName,
         .indexed = {"id", "speaker_id"},
         .full_text = std::nullopt,
         .log_target = "lumora_lib::mistakes_search",
         .embed_tag = "mistakes_search",
         .write_error = "Failed to add rows to the vector store (mistakes table)",
         .width_error_alone = true},
        {{"id", &StoredMistake::id},
         {"speaker_id", &StoredMistake::speaker_id},
         {"category", &StoredMistake::category},
         {"text", &StoredMistake::text},
         {"video_id", &StoredMistake::video_id},
         {"created_at", &StoredMistake::created_at}}};
    return mistakes;
}

vector_db::Schema schema(std::int32_t width) { return vector_table::schema(family(), width); }

vector_db::TableSpec table_spec(std::int32_t width) {
    return vector_table::table_spec(family(), width);
}

std::pair<vector_db::Schema, vector_db::Batch> build_batch(std::span<const MistakeRecord> records) {
    return vector_table::build_batch(family(), records);
}

vector_db::Table ensure_table(const fs::path &folder, std::int32_t width) {
    return vector_table::ensure_table(family(), folder, width);
}

void write_records(const fs::path &folder, std::vector<MistakeRecord> records) {
    vector_table::write_records(family(), folder, records);
}

std::optional<vector_db::Table> open_if_exists(const fs::path &folder) {
    return vector_table::open_if_exists(family(), folder);
}

std::unordered_set<std::string> get_indexed_ids(const fs::path &folder) {
    return vector_table::ids(family(), folder);
}

// For example, the id O'Neil gives speaker_id = 'O''Neil'. load_for_speaker does not use this
// text; it hands the id to the store as a filter value.
std::string speaker_filter_text(const std::string &speaker_id) {
    std::string out = "speaker_id = '";
    for (char c : speaker_id)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A missing table and a speaker without rows both give an empty list.
std::vector<MistakeRow> load_for_speaker(const fs::path &folder, const std::string &speaker_id) {
    std::vector<MistakeRow> out;
    auto table = open_if_exists(folder);
    if (!table)
        return out;
    // The matching rows are counted first because the query wants a limit, and the count serves as
    // one that covers them all.
    const vector_db::Filter filter = {{"speaker_id", {speaker_id}}};
    const auto count = table->count(filter);
    if (count == 0)
        return out;
    for (const auto &b :
         table->query({"category", "text", "embedding"}, filter, static_cast<std::size_t>(count))) {
        const auto *c = b.column("category");
        const auto *t = b.column("text");
        const auto *e = b.column("embedding");
        // The pointer stays null when a column is absent or holds another type, and the whole
        // batch is then skipped, since its rows could not be put together.
        const auto *category = c ? std::get_if<std::vector<std::string>>(c) : nullptr;
        const auto *text = t ? std::get_if<std::vector<std::string>>(t) : nullptr;
        const auto *embedding = e ? std::get_if<vector_db::Vectors>(e) : nullptr;
        if (!category || !text || !embedding)
            continue;
        // The embeddings of a batch lie end to end in one flat array. With a width of 4, row 2
        // takes the values from 8 up to, not including, 12.
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            const auto first =
                embedding->values.begin() + static_cast<std::ptrdiff_t>(r * embedding->width);
            out.push_back(
                {(*category)[r], (*text)[r],
                 std::vector<float>(first, first + static_cast<std::ptrdiff_t>(embedding->width))});
        }
    }
    return out;
}

std::vector<StoredMistake> read_all_rows(const fs::path &folder) {
    return vector_table::read_all_rows(family(), folder);
}

std::pair<std::vector<StoredMistake>, std::int64_t>
read_rows_after(vector_db::Table &table, std::int64_t after, std::size_t limit) {
    return vector_table::read_rows_after(family(), table, after, limit);
}

std::pair<std::vector<MistakeRecord>, std::size_t> embed_records(std::vector<StoredMistake> rows,
                                                                 vector_db::Embedder &embedder) {
    return vector_table::embed_records(family(), std::move(rows), embedder);
}

void drop_table(const fs::path &folder) { vector_table::drop_table(family(), folder); }

} // namespace lumora::mistakes_search
