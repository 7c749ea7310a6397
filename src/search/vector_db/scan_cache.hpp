#pragma once
// The held rows of searched tables, and the flat copy beside the store that every process maps
// instead of reading the table. Not for use outside search/vector_db.
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/vector_db/store.hpp"

namespace lumora::db {
class Connection;
}

namespace lumora::vector_db {

namespace mapped {
// Where a fault of this thread on a mapped page jumps to; null when it is not reading one.
sigjmp_buf *&jump_slot();
void install_guard();

// Runs `f` over mapped memory; false when a page of the mapping vanished under it (the file was
// cut short), `f` then left where it was. `f` may only touch memory that needs no destruction
// (raw pointers, vectors within the room already reserved) while it reads a mapped page.
template <class F> bool read(F &&f) {
    install_guard();
    sigjmp_buf here;
    sigjmp_buf *const outer = jump_slot();
    if (sigsetjmp(here, 1) != 0) {
        jump_slot() = outer;
        return false;
    }
    jump_slot() = &here;
    f();
    jump_slot() = outer;
    return true;
}
} // namespace mapped

// One indexed column of the held rows: integers as they are, text as codes of a dictionary that
// only grows (a search compares codes, never strings).
struct FilterColumn {
    std::string name;
    bool text = false;
    // One value per base row: mapped, or in `own_*`.
    const std::int64_t *base_ints = nullptr;
    const std::uint32_t *base_codes = nullptr;
    std::vector<std::int64_t> own_ints;
    std::vector<std::uint32_t> own_codes;
    // One value (an integer or a code) per added row.
    std::vector<std::int64_t> extra;
    std::unordered_map<std::string, std::uint32_t> dict;

    std::int64_t base_at(std::size_t r) const {
        return text ? static_cast<std::int64_t>(base_codes[r]) : base_ints[r];
    }
    std::uint32_t code_of(std::string_view v) {
        return dict.try_emplace(std::string(v), static_cast<std::uint32_t>(dict.size()))
            .first->second;
    }
};

// A flat copy's base mapped read-only and shared with every process that maps it.
struct Mapping {
    void *address = nullptr;
    std::size_t length = 0;
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping();
};

// What a search of one table scans. The base rows (ascending row ids) come from the flat copy's
// mapping or from a read of the table; every later change lies over them: base rows removed, and
// rows added after them. Ties are broken by row id, which is the insertion order.
struct ScanData {
    // Shared by scans, exclusive for a change.
    std::shared_mutex mutex;
    // The table generation these rows are exactly; -1 once they are not.
    std::int64_t generation = 0;
    std::size_t width = 0;

    std::size_t base_rows = 0;
    const std::int64_t *base_rowids = nullptr;
    const float *base_vectors = nullptr;
    std::shared_ptr<const Mapping> map;
    std::vector<std::int64_t> own_rowids;
    std::vector<float> own_vectors;

    // A mapped base is checked block by block, the first time a scan reads each block.
    std::size_t block_rows = 0;
    std::vector<std::uint64_t> block_sums;
    std::unique_ptr<std::atomic<std::uint8_t>[]> checked;
    // Set once a mapped page vanished or a block failed its check: nothing more is answered from
    // these rows.
    std::atomic<bool> unusable{false};

    std::vector<std::uint8_t> removed; // per base row, once any is removed
    std::size_t removed_count = 0;
    std::vector<std::int64_t> extra_rowids;
    std::vector<float> extra_vectors;
    std::unordered_map<std::int64_t, std::size_t> extra_at;

    std::vector<FilterColumn> filters;

    FilterColumn *filter(std::string_view name);
    std::size_t rows() const { return base_rows - removed_count + extra_rowids.size(); }
    // The bytes of this process's own memory it takes, and those of its mapping.
    std::size_t own_bytes() const;
    // Whether base block `b` matches its recorded sum (reads the mapping: call under
    // mapped::read).
    bool block_good(std::size_t b) const;
};

// What a search reads of a table: its name, its vector column and width, and the indexed columns
// a filter may name.
struct ScanTable {
    const std::string &name;
    const std::string &vector_column;
    std::size_t width;
    const std::vector<Field> &filter_fields;
};

// One write's change to a table's rows: the row ids it deleted, and the rows it added with their
// vectors and the values of the filter columns (std::vector<std::int64_t> for a column that is
// not text, std::vector<std::string> for one that is).
struct RowChange {
    std::int64_t before = 0, after = 0; // the table's generations
    std::vector<std::int64_t> deleted;
    std::vector<std::int64_t> added;
    std::vector<float> vectors;
    std::vector<ColumnData> columns;
};

std::shared_ptr<ScanData> find_cached(const std::string &key);
// Holds `data` for `key` in place of what was held there.
void remember(const std::string &key, std::shared_ptr<ScanData> data);
void forget(const std::string &key);

// Takes the change into the held rows (under their exclusive lock); false when they cannot (a
// vanished page, or so many changes that reading the table again is cheaper), after which they
// are no state at all.
bool apply(ScanData &data, const RowChange &change);

// Every row of the table, read in one pass into memory of this process.
std::shared_ptr<ScanData> load_scan(db::Connection &conn, const ScanTable &t,
                                    std::int64_t generation, std::int64_t count);

// Writes rows read by load_scan (nothing over them) as the table's flat copy, in place of any
// other; false, leaving no trace, when it cannot.
bool write_flat(const std::filesystem::path &folder, const std::string &store_id,
                const std::string &table, const ScanData &data);

// The table's rows from its flat copy, mapped, with the pieces appended to it since, when they
// make exactly the state committed now; none otherwise.
std::shared_ptr<ScanData> read_flat(const std::filesystem::path &folder,
                                    const std::string &store_id, const ScanTable &t,
                                    std::int64_t generation, std::int64_t rows);

// Appends the change to the table's flat copy as a piece of its own, when a copy of this store
// lies there; any failure only leaves the copy behind the store (refused, then made again).
void append_piece(const std::filesystem::path &folder, const std::string &store_id,
                  const ScanTable &t, const RowChange &change);

} // namespace lumora::vector_db
