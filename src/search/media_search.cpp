/*
 * Stores and searches the embedded text rows of one table, mostly by handing family(), the
 * description of that table, to the generic vector_table functions. Indexing goes from rows
 * through embed_records to write_records, while a Replacement keeps one write open over several
 * parts until commit(). A search fetches nearest-neighbour and full-text hits in one call, drops
 * vector hits beyond a distance gate, lets text hits lift only rows that passed it, and fuses both
 * rankings by reciprocal rank.
 */
#include "search/media_search.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "search/text_embed/text_embed.hpp"
#include "search/vector_db/write_gate.hpp"

namespace lumora::media_search {

namespace fs = std::filesystem;
using vector_db::Batch;
using vector_db::SearchResult;

namespace {

constexpr const char *kLogTarget = "lumora_lib::media_search";

auto log() { return logging::logger(kLogTarget); }

// Filled during static initialisation, which works because family() builds its object on the first
// call. A plain global defined further down would not be constructed yet at this point.
const std::vector<std::string> kScalarColumns = vector_table::column_names(family());

} // namespace

// Each pair ties a column name to the NoteRow member that holds its value, so reading and writing
// share this one list. The embedding has no pair because it belongs to NoteRecord.
const vector_table::Family<NoteRow, NoteRecord> &family() {
    static const vector_table::Family<NoteRow, NoteRecord> notes{
        {.table = kTableName,
         .indexed = {"source_type", "video_id"},
         .full_text = "text",
         .log_target = kLogTarget,
         .embed_tag = "media_search",
         .write_error = "Failed to add rows to the vector store in write_records"},
        {{"id", &NoteRow::id},
         {"source_type", &NoteRow::source_type},
         {"source_id", &NoteRow::source_id},
         {"video_id", &NoteRow::video_id},
         {"video_title", &NoteRow::video_title},
         {"start_time", &NoteRow::start_time},
         {"end_time", &NoteRow::end_time},
         {"text", &NoteRow::text}}};
    return notes;
}

// Adds one condition per field that is set, so a default Filter gives an empty list. A
// source_types that is set but empty still adds a condition, one without values, which is not the
// same as leaving it unset.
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
            // Quotes inside a value are doubled as in SQL: a'b is shown as 'a''b'.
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

vector_db::Schema schema(std::int32_t width) { return vector_table::schema(family(), width); }

vector_db::TableSpec table_spec(std::int32_t width) {
    return vector_table::table_spec(family(), width);
}

std::pair<vector_db::Schema, Batch> build_batch(std::span<const NoteRecord> records) {
    return vector_table::build_batch(family(), records);
}

const std::vector<std::string> &col_str(const Batch &batch, const std::string &name) {
    return vector_table::column<std::string>(family(), batch, name);
}
const std::vector<std::int64_t> &col_i64(const Batch &batch, const std::string &name) {
    return vector_table::column<std::int64_t>(family(), batch, name);
}
const std::vector<double> &col_f64(const Batch &batch, const std::string &name) {
    return vector_table::column<double>(family(), batch, name);
}

std::vector<SearchResult> batches_to_results(std::span<const Batch> batches) {
    std::vector<SearchResult> out;
    for (const auto &b : batches) {
        const vector_table::RowReader rows(family(), b);
        const auto *dist_col = b.column(vector_db::kDistanceColumn);
        // Only a float column counts as the distance. Without one every row gets 0, which passes
        // any non-negative gate, so gating is meaningful only for nearest-neighbour results.
        const auto *distance = dist_col ? std::get_if<std::vector<float>>(dist_col) : nullptr;
        for (std::size_t r = 0; r < b.num_rows(); ++r)
            out.push_back({rows.row(r), distance ? (*distance)[r] : 0.0f});
    }
    return out;
}

std::optional<vector_db::Table> open_if_exists(const fs::path &folder) {
    return vector_table::open_if_exists(family(), folder);
}

vector_db::Table ensure_table(const fs::path &folder, std::int32_t width) {
    return vector_table::ensure_table(family(), folder, width);
}

void write_records(const fs::path &folder, std::vector<NoteRecord> records) {
    vector_table::write_records(family(), folder, records);
}

void replace_records(const fs::path &folder, const Filter &filter,
                     std::vector<NoteRecord> records) {
    vector_table::replace_records(family(), folder, filter.to_store(), records);
}

// What a Replacement carries from its constructor to commit(). The order of the members matters:
// the pass is taken before a table can be opened, and destruction runs backwards, so the writer
// goes before the table and filter it was built from, and the pass goes after them.
struct Replacement::State {
    State(const fs::path &folder, const Filter &filter)
        : folder(folder), filter(filter.to_store()), pass(folder) {}
    fs::path folder;
    vector_db::Filter filter;
    vector_db::WriteGate::Pass pass;
    std::optional<vector_db::Table> table;
    std::optional<vector_db::Table::Writer> writer;
};

Replacement::Replacement(const fs::path &folder, const Filter &filter)
    : state_(std::make_unique<State>(folder, filter)) {}

Replacement::~Replacement() = default;

// The first non-empty part opens the table and the writer, and later parts reuse both. An empty
// part returns early, which also keeps records.front() valid below.
void Replacement::add(std::span<const NoteRecord> records) {
    if (records.empty())
        return;
    auto &s = *state_;
    // Built before the table is touched, so records that cannot form a batch throw without a table
    // or a writer being made for them.
    const auto batch = build_batch(records).second;
    if (!s.table)
        s.table = vector_table::detail::ensure_table(
            s.folder, table_spec(static_cast<std::int32_t>(records.front().embedding.size())));
    try {
        // The filter is handed over once, when the writer is made. A new writer for each part
        // would apply the delete again and split the replacement into several transactions.
        if (!s.writer)
            s.writer.emplace(*s.table, &s.filter);
        s.writer->add(batch);
    } catch (const std::exception &e) {
        throw Error::with_context(family().write_error, e);
    }
}

void Replacement::commit() {
    auto &s = *state_;
    // No writer means no records came in, so the replacement comes down to deleting the rows that
    // match the filter.
    if (!s.writer) {
        vector_table::delete_rows(family(), s.folder, s.filter);
        return;
    }
    try {
        s.writer->commit();
    } catch (const std::exception &e) {
        throw Error::with_context(family().write_error, e);
    }
}

std::pair<std::vector<NoteRecord>, std::size_t> embed_records(std::vector<NoteRow> rows,
                                                              vector_db::Embedder &embedder) {
    return vector_table::embed_records(family(), std::move(rows), embedder);
}

// Turns a failed write into counts: with 10 rows of which 2 fail to embed, a write that throws
// gives {0, 10}, and one that succeeds gives {8, 2}.
std::pair<std::size_t, std::size_t> index_records(const fs::path &folder, std::vector<NoteRow> rows,
                                                  vector_db::Embedder &embedder) {
    auto [records, failed] = embed_records(std::move(rows), embedder);
    if (records.empty())
        return {0, failed};
    // Counted before the move below, after which records can no longer be relied on for its size.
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
    return vector_table::read_all_rows(family(), folder);
}

std::pair<std::vector<NoteRow>, std::int64_t>
read_rows_after(vector_db::Table &table, std::int64_t after, std::size_t limit) {
    return vector_table::read_rows_after(family(), table, after, limit);
}

void delete_by_filter(const fs::path &folder, const Filter &filter) {
    vector_table::delete_rows(family(), folder, filter.to_store());
}

void drop_table(const fs::path &folder) { vector_table::drop_table(family(), folder); }

// ---- hybrid search ------------------------------------------------------------------------

std::vector<SearchResult> gate_by_distance(std::vector<SearchResult> results, float gate) {
    // Written as a negated <= so that a NaN distance is dropped too; a plain > would keep it. A
    // distance equal to the gate stays.
    std::erase_if(results, [gate](const SearchResult &r) { return !(r.distance <= gate); });
    return results;
}

// Scores each id with the sum of 1 / (k + rank) over the lists, ranks counted from 0. With k = 60,
// an id second in both lists gets 2/61, about 0.0328, and beats one that is first in a single list
// with 1/60, about 0.0167. At most top_k ids are returned, best first, each once.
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
    // Ids are in order of first appearance here, so the stable sort settles equal scores in favour
    // of the first list, then of the earlier rank.
    std::stable_sort(out.begin(), out.end(), [&](const std::string &a, const std::string &b) {
        return score[a] > score[b];
    });
    if (out.size() >= top_k)
        out.resize(top_k);
    return out;
}

// The gate belongs to the active embedding model, so query_vector has to come from that same model
// for the distances to be comparable with it.
std::vector<SearchResult> search_hybrid(std::span<const float> query_vector, const fs::path &folder,
                                        const std::string &query_text, std::size_t top_k,
                                        const std::optional<Filter> &filter) {
    return search_hybrid_gated(query_vector, folder, query_text, top_k, filter,
                               text_embed::active_model().distance_gate);
}

// The full-text half can reorder results but not add any: a row found only by its words is
// dropped, so there are never more results than vector hits within the gate, whatever top_k asks
// for. A folder without the table gives an empty result and no table is created.
std::vector<SearchResult> search_hybrid_gated(std::span<const float> query_vector,
                                              const fs::path &folder, const std::string &query_text,
                                              std::size_t top_k,
                                              const std::optional<Filter> &filter, float gate) {
    auto table = open_if_exists(folder);
    if (!table)
        return {};
    const vector_db::Filter where = filter ? filter->to_store() : vector_db::Filter{};
    // Both halves see one committed state, whatever a writer does meanwhile.
    auto halves = table->hybrid(query_vector, query_text, kScalarColumns, where, kVectorCandidates,
                                kTextCandidates);
    auto vector_results = batches_to_results(halves.nearest);
    // Ranks for the fusion are positions in this list, so it must run from nearest to farthest,
    // also across batches.
    std::stable_sort(
        vector_results.begin(), vector_results.end(),
        [](const SearchResult &a, const SearchResult &b) { return a.distance < b.distance; });
    auto logger = log();
    if (logger->should_log(spdlog::level::debug)) {
        // Taken before gating, so the log shows how near the best hit came even when the gate then
        // removes everything.
        const std::string top = vector_results.empty()
                                    ? "None"
                                    : fmt::format("Some({})", vector_results.front().distance);
        logger->debug("media_search: top vector distance = {} (gate {})", top, gate);
    }
    auto gated = gate_by_distance(std::move(vector_results), gate);

    // A failed full-text query leaves this empty, and the fusion then simply keeps the order by
    // distance.
    std::vector<SearchResult> text_results;
    if (halves.text_error)
        logger->warn("media_search: FTS query failed, vector-only this turn: {}",
                     *halves.text_error);
    else
        text_results = batches_to_results(halves.text);

    std::vector<std::string> vector_ids;
    // Ids that passed the gate. Text hits outside this set are skipped before fusion, so they take
    // up no rank: if the first text hit is unknown, the second one scores as rank 0.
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

    // Text rows go in first so that the vector rows overwrite them. The order matters because the
    // vector copy carries the measured distance, while a text copy may carry only the default 0.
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
        // The row is moved out, so its entry is erased to keep an emptied row from being returned.
        out.push_back(std::move(it->second));
        by_id.erase(it);
    }
    return out;
}

} // namespace lumora::media_search
