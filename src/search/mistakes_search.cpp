#include "search/mistakes_search.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "search/vector_db/chunked_embed.hpp"
#include "search/vector_db/write_gate.hpp"

namespace lumora::mistakes_search {

namespace fs = std::filesystem;
using vector_db::Batch;
using vector_db::ColumnType;

namespace {

constexpr const char *kLogTarget = "lumora_lib::mistakes_search";

bool has_table(vector_db::Store &store) {
    const auto names = store.table_names();
    return std::find(names.begin(), names.end(), kTableName) != names.end();
}

template <typename T> const std::vector<T> &column(const Batch &batch, const std::string &name) {
    const auto *col = batch.column(name);
    const auto *values = col ? std::get_if<std::vector<T>>(col) : nullptr;
    if (!values)
        throw Error("mistakes: missing column '" + name + "'");
    return *values;
}

const std::vector<std::string> kScalarColumns = {"id",   "speaker_id", "category",
                                                 "text", "video_id",   "created_at"};

// The rows of a batch of the scalar columns, each column looked up in table order.
void append_rows(const Batch &b, std::vector<StoredMistake> &out) {
    const auto &id = column<std::string>(b, "id");
    const auto &speaker_id = column<std::string>(b, "speaker_id");
    const auto &category = column<std::string>(b, "category");
    const auto &text = column<std::string>(b, "text");
    const auto &video_id = column<std::int64_t>(b, "video_id");
    const auto &created_at = column<std::int64_t>(b, "created_at");
    for (std::size_t r = 0; r < b.num_rows(); ++r)
        out.push_back({id[r], speaker_id[r], category[r], text[r], video_id[r], created_at[r]});
}

} // namespace

vector_db::Schema schema(std::int32_t width) {
    return {{{"id", ColumnType::Text},
             {"speaker_id", ColumnType::Text},
             {"category", ColumnType::Text},
             {"text", ColumnType::Text},
             {"video_id", ColumnType::Int64},
             {"created_at", ColumnType::Int64},
             {"embedding", ColumnType::Vector, static_cast<std::size_t>(std::max(width, 0))}}};
}

vector_db::TableSpec table_spec(std::int32_t width) {
    return {kTableName, schema(width), {"id", "speaker_id"}, std::nullopt};
}

std::pair<vector_db::Schema, Batch> build_batch(std::span<const MistakeRecord> records) {
    const std::size_t width = records.empty() ? 0 : records.front().embedding.size();
    auto s = schema(static_cast<std::int32_t>(width));
    std::vector<std::string> id, speaker_id, category, text;
    std::vector<std::int64_t> video_id, created_at;
    vector_db::Vectors embedding{width, {}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto &r = records[i];
        embedding.append(r.embedding, i);
        id.push_back(r.id);
        speaker_id.push_back(r.speaker_id);
        category.push_back(r.category);
        text.push_back(r.text);
        video_id.push_back(r.video_id);
        created_at.push_back(r.created_at);
    }
    try {
        embedding.check_rows(records.size());
        auto batch = Batch::make(s, {std::move(id), std::move(speaker_id), std::move(category),
                                     std::move(text), std::move(video_id), std::move(created_at),
                                     std::move(embedding)});
        return {std::move(s), std::move(batch)};
    } catch (const std::exception &e) {
        throw Error::with_context("Failed to build RecordBatch for mistakes", e);
    }
}

vector_db::Table ensure_table(const fs::path &folder, std::int32_t width) {
    std::optional<vector_db::Store> store;
    try {
        store = vector_db::Store::connect(folder);
    } catch (const std::exception &e) {
        throw Error::with_context("Cannot open vector store", e);
    }
    if (has_table(*store)) {
        try {
            return store->open_table(kTableName);
        } catch (const std::exception &e) {
            throw Error::with_context("Cannot open mistakes table", e);
        }
    }
    try {
        return store->create_table(table_spec(width));
    } catch (const std::exception &e) {
        throw Error::with_context("Cannot create mistakes table", e);
    }
}

void write_records(const fs::path &folder, std::vector<MistakeRecord> records) {
    if (records.empty())
        return;
    auto [s, batch] = build_batch(records);
    const auto *embedding = s.find("embedding");
    const vector_db::WriteGate::Pass pass(folder);
    auto table = ensure_table(folder, static_cast<std::int32_t>(embedding ? embedding->width : 0));
    try {
        table.append(batch);
    } catch (const std::exception &e) {
        throw Error::with_context("Failed to add rows to the vector store (mistakes table)", e);
    }
}

std::optional<vector_db::Table> open_if_exists(const fs::path &folder) {
    auto store = vector_db::Store::open_existing(folder);
    if (!store || !has_table(*store))
        return std::nullopt;
    return store->open_table(kTableName);
}

std::unordered_set<std::string> get_indexed_ids(const fs::path &folder) {
    std::unordered_set<std::string> out;
    auto table = open_if_exists(folder);
    if (!table)
        return out;
    const auto count = table->count();
    if (count == 0)
        return out;
    for (const auto &b : table->query({"id"}, {}, static_cast<std::size_t>(count))) {
        const auto *col = b.column("id");
        if (const auto *ids = col ? std::get_if<std::vector<std::string>>(col) : nullptr)
            out.insert(ids->begin(), ids->end());
    }
    return out;
}

std::string speaker_filter_text(const std::string &speaker_id) {
    std::string out = "speaker_id = '";
    for (char c : speaker_id)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::vector<MistakeRow> load_for_speaker(const fs::path &folder, const std::string &speaker_id) {
    std::vector<MistakeRow> out;
    auto table = open_if_exists(folder);
    if (!table)
        return out;
    const vector_db::Filter filter = {{"speaker_id", {speaker_id}}};
    const auto count = table->count(filter);
    if (count == 0)
        return out;
    for (const auto &b :
         table->query({"category", "text", "embedding"}, filter, static_cast<std::size_t>(count))) {
        const auto *c = b.column("category");
        const auto *t = b.column("text");
        const auto *e = b.column("embedding");
        const auto *category = c ? std::get_if<std::vector<std::string>>(c) : nullptr;
        const auto *text = t ? std::get_if<std::vector<std::string>>(t) : nullptr;
        const auto *embedding = e ? std::get_if<vector_db::Vectors>(e) : nullptr;
        if (!category || !text || !embedding)
            continue;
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
    std::vector<StoredMistake> out;
    auto table = open_if_exists(folder);
    if (!table)
        return out;
    const auto count = table->count();
    if (count == 0)
        return out;
    for (const auto &b : table->query(kScalarColumns, {}, static_cast<std::size_t>(count)))
        append_rows(b, out);
    return out;
}

std::pair<std::vector<StoredMistake>, std::int64_t>
read_rows_after(vector_db::Table &table, std::int64_t after, std::size_t limit) {
    auto page = table.page(kScalarColumns, after, limit);
    std::vector<StoredMistake> out;
    out.reserve(page.batch.num_rows());
    append_rows(page.batch, out);
    return {std::move(out), page.last};
}

std::pair<std::vector<MistakeRecord>, std::size_t> embed_records(std::vector<StoredMistake> rows,
                                                                 vector_db::Embedder &embedder) {
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (const auto &r : rows)
        texts.push_back(r.text);
    auto embedded = vector_db::embed_in_chunks(texts, embedder, kLogTarget, "mistakes_search");
    std::vector<MistakeRecord> out;
    for (auto &chunk : embedded.chunks)
        for (std::size_t i = 0; i < chunk.vectors.size(); ++i) {
            auto &r = rows[chunk.first + i];
            out.push_back({std::move(r.id), std::move(r.speaker_id), std::move(r.category),
                           std::move(r.text), r.video_id, r.created_at,
                           std::move(chunk.vectors[i])});
        }
    return {std::move(out), embedded.failed};
}

void drop_table(const fs::path &folder) {
    const vector_db::WriteGate::Pass pass(folder);
    auto store = vector_db::Store::open_existing(folder);
    if (!store || !has_table(*store))
        return;
    try {
        store->drop_table(kTableName);
    } catch (const std::exception &e) {
        throw Error::with_context("drop mistakes table", e);
    }
}

} // namespace lumora::mistakes_search
