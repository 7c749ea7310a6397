#include "search/media_search.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "search/text_embed/text_embed.hpp"
#include "search/vector_db/chunked_embed.hpp"
#include "search/vector_db/write_gate.hpp"

namespace lumora::media_search {

namespace fs = std::filesystem;
using vector_db::Batch;
using vector_db::ColumnType;
using vector_db::SearchResult;

namespace {

constexpr const char *kLogTarget = "lumora_lib::media_search";

auto log() { return logging::logger(kLogTarget); }

const std::vector<std::string> kScalarColumns = {
    "id", "source_type", "source_id", "video_id", "video_title", "start_time", "end_time", "text"};

bool has_table(vector_db::Store &store) {
    const auto names = store.table_names();
    return std::find(names.begin(), names.end(), kTableName) != names.end();
}

[[noreturn]] void missing(const std::string &name) {
    throw Error("media_search: missing column '" + name + "'");
}

template <typename T> const std::vector<T> &typed(const Batch &batch, const std::string &name) {
    const auto *col = batch.column(name);
    const auto *values = col ? std::get_if<std::vector<T>>(col) : nullptr;
    if (!values)
        missing(name);
    return *values;
}

} // namespace

vector_db::Filter Filter::to_store() const {
    vector_db::Filter out;
    if (source_types) {
        vector_db::Condition c{"source_type", {}};
        for (const auto &t : *source_types)
            c.any_of.emplace_back(t);
        out.push_back(std::move(c));
    }
    if (video_id)
        out.push_back({"video_id", {*video_id}});
    return out;
}

std::string Filter::predicate_text() const {
    std::string out;
    if (source_types) {
        out = "source_type IN (";
        for (std::size_t i = 0; i < source_types->size(); ++i) {
            std::string quoted;
            for (char c : (*source_types)[i])
                quoted += c == '\'' ? std::string("''") : std::string(1, c);
            out += (i ? ", '" : "'") + quoted + "'";
        }
        out += ")";
    }
    if (video_id)
        out +=
            (out.empty() ? "" : " AND ") + std::string("video_id = ") + std::to_string(*video_id);
    return out;
}

vector_db::Schema schema(std::int32_t width) {
    return {{{"id", ColumnType::Text},
             {"source_type", ColumnType::Text},
             {"source_id", ColumnType::Int64},
             {"video_id", ColumnType::Int64},
             {"video_title", ColumnType::Text},
             {"start_time", ColumnType::Float64},
             {"end_time", ColumnType::Float64},
             {"text", ColumnType::Text},
             {"embedding", ColumnType::Vector, static_cast<std::size_t>(std::max(width, 0))}}};
}

vector_db::TableSpec table_spec(std::int32_t width) {
    return {kTableName, schema(width), {"source_type", "video_id"}, std::string("text")};
}

std::pair<vector_db::Schema, Batch> build_batch(std::span<const NoteRecord> records) {
    const std::size_t width = records.empty() ? 0 : records.front().embedding.size();
    auto s = schema(static_cast<std::int32_t>(width));
    try {
        std::vector<std::string> id, source_type, video_title, text;
        std::vector<std::int64_t> source_id, video_id;
        std::vector<double> start_time, end_time;
        vector_db::Vectors embedding{width, {}};
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto &r = records[i];
            embedding.append(r.embedding, i);
            id.push_back(r.id);
            source_type.push_back(r.source_type);
            source_id.push_back(r.source_id);
            video_id.push_back(r.video_id);
            video_title.push_back(r.video_title);
            start_time.push_back(r.start_time);
            end_time.push_back(r.end_time);
            text.push_back(r.text);
        }
        embedding.check_rows(records.size());
        auto batch =
            Batch::make(s, {std::move(id), std::move(source_type), std::move(source_id),
                            std::move(video_id), std::move(video_title), std::move(start_time),
                            std::move(end_time), std::move(text), std::move(embedding)});
        return {std::move(s), std::move(batch)};
    } catch (const std::exception &e) {
        throw Error::with_context("Failed to build RecordBatch for media_search", e);
    }
}

const std::vector<std::string> &col_str(const Batch &batch, const std::string &name) {
    return typed<std::string>(batch, name);
}
const std::vector<std::int64_t> &col_i64(const Batch &batch, const std::string &name) {
    return typed<std::int64_t>(batch, name);
}
const std::vector<double> &col_f64(const Batch &batch, const std::string &name) {
    return typed<double>(batch, name);
}

// The scalar columns of a batch of this table, looked up once per batch.
struct NoteColumns {
    explicit NoteColumns(const Batch &b)
        : id(col_str(b, "id")), source_type(col_str(b, "source_type")),
          source_id(col_i64(b, "source_id")), video_id(col_i64(b, "video_id")),
          video_title(col_str(b, "video_title")), start_time(col_f64(b, "start_time")),
          end_time(col_f64(b, "end_time")), text(col_str(b, "text")) {}
    NoteRow row(std::size_t r) const {
        return {id[r],          source_type[r], source_id[r], video_id[r],
                video_title[r], start_time[r],  end_time[r],  text[r]};
    }
    const std::vector<std::string> &id, &source_type;
    const std::vector<std::int64_t> &source_id, &video_id;
    const std::vector<std::string> &video_title;
    const std::vector<double> &start_time, &end_time;
    const std::vector<std::string> &text;
};

std::vector<SearchResult> batches_to_results(std::span<const Batch> batches) {
    std::vector<SearchResult> out;
    for (const auto &b : batches) {
        const NoteColumns c(b);
        const auto *dist_col = b.column(vector_db::kDistanceColumn);
        const auto *distance = dist_col ? std::get_if<std::vector<float>>(dist_col) : nullptr;
        for (std::size_t r = 0; r < b.num_rows(); ++r)
            out.push_back({c.id[r], c.source_type[r], c.source_id[r], c.video_id[r],
                           c.video_title[r], c.start_time[r], c.end_time[r], c.text[r],
                           distance ? (*distance)[r] : 0.0f});
    }
    return out;
}

std::optional<vector_db::Table> open_if_exists(const fs::path &folder) {
    auto store = vector_db::Store::open_existing(folder);
    if (!store || !has_table(*store))
        return std::nullopt;
    return store->open_table(kTableName);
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
            throw Error::with_context("Cannot open media_search table", e);
        }
    }
    try {
        return store->create_table(table_spec(width));
    } catch (const std::exception &e) {
        throw Error::with_context("Cannot create media_search table", e);
    }
}

void write_records(const fs::path &folder, std::vector<NoteRecord> records) {
    if (records.empty())
        return;
    auto [s, batch] = build_batch(records);
    const auto *embedding = s.find("embedding");
    const auto width = static_cast<std::int32_t>(
        embedding && embedding->type == ColumnType::Vector ? embedding->width : 0);
    const vector_db::WriteGate::Pass pass(folder);
    auto table = ensure_table(folder, width);
    try {
        table.append(batch);
    } catch (const std::exception &e) {
        throw Error::with_context("Failed to add rows to the vector store in write_records", e);
    }
}

std::pair<std::vector<NoteRecord>, std::size_t> embed_records(std::vector<NoteRow> rows,
                                                              vector_db::Embedder &embedder) {
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (const auto &r : rows)
        texts.push_back(r.text);
    auto embedded = vector_db::embed_in_chunks(texts, embedder, kLogTarget, "media_search");
    std::vector<NoteRecord> out;
    for (auto &chunk : embedded.chunks)
        for (std::size_t i = 0; i < chunk.vectors.size(); ++i) {
            auto &r = rows[chunk.first + i];
            out.push_back({std::move(r.id), std::move(r.source_type), r.source_id, r.video_id,
                           std::move(r.video_title), r.start_time, r.end_time, std::move(r.text),
                           std::move(chunk.vectors[i])});
        }
    return {std::move(out), embedded.failed};
}

std::pair<std::size_t, std::size_t> index_records(const fs::path &folder, std::vector<NoteRow> rows,
                                                  vector_db::Embedder &embedder) {
    auto [records, failed] = embed_records(std::move(rows), embedder);
    if (records.empty())
        return {0, failed};
    const std::size_t n = records.size();
    try {
        write_records(folder, std::move(records));
        return {n, failed};
    } catch (const std::exception &e) {
        log()->error("media_search: write error: {}", e.what());
        return {0, failed + n};
    }
}

std::vector<NoteRow> read_all_rows(const fs::path &folder) {
    auto table = open_if_exists(folder);
    if (!table)
        return {};
    const auto count = table->count();
    if (count == 0)
        return {};
    const auto batches = table->query(kScalarColumns, {}, static_cast<std::size_t>(count));
    std::vector<NoteRow> out;
    for (const auto &b : batches) {
        const NoteColumns c(b);
        for (std::size_t r = 0; r < b.num_rows(); ++r)
            out.push_back(c.row(r));
    }
    return out;
}

std::pair<std::vector<NoteRow>, std::int64_t>
read_rows_after(vector_db::Table &table, std::int64_t after, std::size_t limit) {
    auto page = table.page(kScalarColumns, after, limit);
    const NoteColumns c(page.batch);
    std::vector<NoteRow> out;
    out.reserve(page.batch.num_rows());
    for (std::size_t r = 0; r < page.batch.num_rows(); ++r)
        out.push_back(c.row(r));
    return {std::move(out), page.last};
}

void delete_by_filter(const fs::path &folder, const Filter &filter) {
    const vector_db::WriteGate::Pass pass(folder);
    auto table = open_if_exists(folder);
    if (!table)
        return;
    try {
        table->delete_rows(filter.to_store());
    } catch (const std::exception &e) {
        throw Error::with_context("media_search: delete_by_filter failed", e);
    }
}

void drop_table(const fs::path &folder) {
    const vector_db::WriteGate::Pass pass(folder);
    auto store = vector_db::Store::open_existing(folder);
    if (!store || !has_table(*store))
        return;
    try {
        store->drop_table(kTableName);
    } catch (const std::exception &e) {
        throw Error::with_context("drop media_search table", e);
    }
}

// ---- hybrid search ------------------------------------------------------------------------

std::vector<SearchResult> gate_by_distance(std::vector<SearchResult> results, float gate) {
    std::erase_if(results, [gate](const SearchResult &r) { return !(r.distance <= gate); });
    return results;
}

std::vector<std::string> rrf_fuse(const std::vector<std::string> &first,
                                  const std::vector<std::string> &second, unsigned k,
                                  std::size_t top_k) {
    std::unordered_map<std::string, double> score;
    std::vector<std::string> out;
    for (const auto *list : {&first, &second})
        for (std::size_t r = 0; r < list->size(); ++r) {
            const auto &id = (*list)[r];
            auto [it, added] = score.try_emplace(id, 0.0);
            if (added)
                out.push_back(id);
            it->second += 1.0 / (static_cast<double>(k) + static_cast<double>(r));
        }
    std::stable_sort(out.begin(), out.end(), [&](const std::string &a, const std::string &b) {
        return score[a] > score[b];
    });
    if (out.size() >= top_k)
        out.resize(top_k);
    return out;
}

std::vector<SearchResult> search_hybrid(std::span<const float> query_vector, const fs::path &folder,
                                        const std::string &query_text, std::size_t top_k,
                                        const std::optional<Filter> &filter) {
    return search_hybrid_gated(query_vector, folder, query_text, top_k, filter,
                               text_embed::active_model().distance_gate);
}

std::vector<SearchResult> search_hybrid_gated(std::span<const float> query_vector,
                                              const fs::path &folder, const std::string &query_text,
                                              std::size_t top_k,
                                              const std::optional<Filter> &filter, float gate) {
    auto table = open_if_exists(folder);
    if (!table)
        return {};
    const vector_db::Filter where = filter ? filter->to_store() : vector_db::Filter{};
    // Both queries see one committed state, whatever a writer does meanwhile.
    vector_db::Table::Snapshot snapshot(*table);
    auto vector_results =
        batches_to_results(table->nearest(query_vector, kScalarColumns, where, kVectorCandidates));
    std::stable_sort(
        vector_results.begin(), vector_results.end(),
        [](const SearchResult &a, const SearchResult &b) { return a.distance < b.distance; });
    auto logger = log();
    if (logger->should_log(spdlog::level::debug)) {
        const std::string top = vector_results.empty()
                                    ? "None"
                                    : fmt::format("Some({})", vector_results.front().distance);
        logger->debug("media_search: top vector distance = {} (gate {})", top, gate);
    }
    auto gated = gate_by_distance(std::move(vector_results), gate);

    std::vector<SearchResult> text_results;
    try {
        text_results = batches_to_results(
            table->full_text(query_text, kScalarColumns, where, kTextCandidates));
    } catch (const std::exception &e) {
        logger->warn("media_search: FTS query failed, vector-only this turn: {}", e.what());
    }

    std::vector<std::string> vector_ids;
    std::unordered_set<std::string> known;
    for (const auto &r : gated) {
        vector_ids.push_back(r.id);
        known.insert(r.id);
    }
    std::vector<std::string> text_ids;
    for (const auto &r : text_results)
        if (known.contains(r.id))
            text_ids.push_back(r.id);
    const auto fused = rrf_fuse(vector_ids, text_ids, kRrfK, top_k);

    std::unordered_map<std::string, SearchResult> by_id;
    for (auto &r : text_results)
        by_id[r.id] = std::move(r);
    for (auto &r : gated)
        by_id[r.id] = std::move(r);
    std::vector<SearchResult> out;
    for (const auto &id : fused) {
        auto it = by_id.find(id);
        if (it == by_id.end())
            continue;
        out.push_back(std::move(it->second));
        by_id.erase(it);
    }
    return out;
}

} // namespace lumora::media_search
