#include "search/vector_db/scan_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/regular_file.hpp"
#include "search/vector_db/store_parts.hpp"

namespace lumora::vector_db {

namespace fs = std::filesystem;

// ---- reading mapped pages ----------------------------------------------------------------
//
// The flat copy is mapped, so that its pages are in memory once for every process. Anything may
// cut the file short under a mapping, and a read of a page past its new end raises SIGBUS: a read
// of a mapping runs under mapped::read, whose thread the handler sends back to where the read
// began, and the rows are then given up for a read of the store. A fault of any other code is
// left to the handling in place before.

namespace mapped {
namespace {
thread_local sigjmp_buf *slot = nullptr;
struct sigaction previous {};

void on_bus(int sig, siginfo_t *info, void *context) {
    if (slot)
        siglongjmp(*slot, 1);
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction)
            previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        // The faulting read runs again on return, and the default ends the process.
        ::signal(SIGBUS, SIG_DFL);
        return;
    }
    previous.sa_handler(sig);
}
} // namespace

sigjmp_buf *&jump_slot() { return slot; }

void install_guard() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_bus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &previous);
    });
}
} // namespace mapped

Mapping::~Mapping() {
    if (address)
        ::munmap(address, length);
}

// ---- the held rows -----------------------------------------------------------------------

FilterColumn *ScanData::filter(std::string_view name) {
    for (auto &f : filters)
        if (f.name == name)
            return &f;
    return nullptr;
}

std::size_t ScanData::own_bytes() const {
    std::size_t total = own_vectors.capacity() * sizeof(float) +
                        (own_rowids.capacity() + extra_rowids.capacity()) * sizeof(std::int64_t) +
                        extra_vectors.capacity() * sizeof(float) + removed.capacity() +
                        extra_at.size() * 32 + block_sums.capacity() * 9;
    for (const auto &col : filters) {
        total += (col.own_ints.capacity() + col.extra.capacity()) * sizeof(std::int64_t) +
                 col.own_codes.capacity() * sizeof(std::uint32_t);
        for (const auto &[k, v] : col.dict)
            total += k.capacity() + sizeof(v) + 32;
    }
    return total;
}

namespace {

// A checksum to find damage (not an adversary), fast enough to run over every byte of a copy
// as it is first read: four independent multiply-xor lanes over 32-byte blocks.
class FlatSum {
  public:
    void add(const void *data, std::size_t n) {
        if (n == 0)
            return; // an empty vector's data may be null, which memcpy must never see
        const auto *p = static_cast<const unsigned char *>(data);
        if (fill_) {
            const std::size_t take = std::min(n, sizeof(buffer_) - fill_);
            std::memcpy(buffer_ + fill_, p, take);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ == sizeof(buffer_)) {
                block(buffer_);
                fill_ = 0;
            }
        }
        for (; n >= sizeof(buffer_); p += sizeof(buffer_), n -= sizeof(buffer_))
            block(p);
        // Whatever is left is shorter than a block, and the buffer then empty unless all of it
        // went into the buffer above.
        std::memcpy(buffer_ + fill_, p, n);
        fill_ += n;
    }
    std::uint64_t value() const {
        std::uint64_t lanes[4] = {lane_[0], lane_[1], lane_[2], lane_[3]};
        for (std::size_t i = 0; i < fill_; ++i)
            lanes[i % 4] = mix(lanes[i % 4] ^ buffer_[i]);
        std::uint64_t h = fill_;
        for (auto l : lanes)
            h = mix(h ^ l);
        return h;
    }

  private:
    static std::uint64_t mix(std::uint64_t x) {
        x *= 0x9E3779B97F4A7C15ull;
        return x ^ (x >> 29);
    }
    void block(const unsigned char *p) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t w;
            std::memcpy(&w, p + 8 * k, 8);
            lane_[k] = mix(lane_[k] ^ w);
        }
    }
    std::uint64_t lane_[4] = {1, 2, 3, 4};
    unsigned char buffer_[32] = {};
    std::size_t fill_ = 0;
};

// A base block's rows: [from, to).
std::pair<std::size_t, std::size_t> block_span(std::size_t block, std::size_t block_rows,
                                               std::size_t rows) {
    const std::size_t from = block * block_rows;
    return {from, std::min(rows, from + block_rows)};
}

std::uint64_t block_sum(const std::int64_t *rowids, const float *vectors,
                        const std::vector<FilterColumn> &filters, std::size_t width,
                        std::size_t from, std::size_t to) {
    FlatSum sum;
    sum.add(rowids + from, (to - from) * sizeof(std::int64_t));
    sum.add(vectors + from * width, (to - from) * width * sizeof(float));
    for (const auto &col : filters) {
        if (col.text)
            sum.add(col.base_codes + from, (to - from) * sizeof(std::uint32_t));
        else
            sum.add(col.base_ints + from, (to - from) * sizeof(std::int64_t));
    }
    return sum.value();
}

} // namespace

bool ScanData::block_good(std::size_t b) const {
    const auto [from, to] = block_span(b, block_rows, base_rows);
    return block_sum(base_rowids, base_vectors, filters, width, from, to) == block_sums[b];
}

namespace {

// The few tables searched lately; the program has three stores, tests and benchmarks many more.
constexpr std::size_t kCachedTables = 4;
std::mutex cache_mutex;
std::list<std::pair<std::string, std::shared_ptr<ScanData>>> cache;

// Rows added over a base beyond which the table is read again whole: the held rows then stay
// mostly the shared mapping, and a copy's appended pieces stay small beside it.
std::size_t extra_limit(std::size_t base_rows) {
    return std::max<std::size_t>(base_rows / 4, 65'536);
}

void remove_extra(ScanData &data, std::size_t at) {
    const std::size_t last = data.extra_rowids.size() - 1;
    data.extra_at.erase(data.extra_rowids[at]);
    if (at != last) {
        data.extra_rowids[at] = data.extra_rowids[last];
        std::memcpy(data.extra_vectors.data() + at * data.width,
                    data.extra_vectors.data() + last * data.width, data.width * sizeof(float));
        for (auto &col : data.filters)
            col.extra[at] = col.extra[last];
        data.extra_at[data.extra_rowids[at]] = at;
    }
    data.extra_rowids.pop_back();
    data.extra_vectors.resize(last * data.width);
    for (auto &col : data.filters)
        col.extra.pop_back();
}

} // namespace

std::shared_ptr<ScanData> find_cached(const std::string &key) {
    std::lock_guard lock(cache_mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->first == key) {
            cache.splice(cache.begin(), cache, it);
            return cache.front().second;
        }
    return nullptr;
}

void remember(const std::string &key, std::shared_ptr<ScanData> data) {
    std::lock_guard lock(cache_mutex);
    cache.remove_if([&](const auto &e) { return e.first == key; });
    cache.emplace_front(key, std::move(data));
    while (cache.size() > kCachedTables)
        cache.pop_back();
}

void forget(const std::string &key) {
    std::lock_guard lock(cache_mutex);
    cache.remove_if([&](const auto &e) { return e.first == key; });
}

bool apply(ScanData &data, const RowChange &change) {
    if (data.unusable ||
        data.extra_rowids.size() + change.added.size() > extra_limit(data.base_rows))
        return false;
    std::vector<std::size_t> in_base;
    std::vector<std::int64_t> look;
    for (const std::int64_t id : change.deleted) {
        if (const auto it = data.extra_at.find(id); it != data.extra_at.end())
            remove_extra(data, it->second);
        else
            look.push_back(id);
    }
    if (!look.empty()) {
        in_base.reserve(look.size());
        const std::int64_t *ids = data.base_rowids;
        const std::size_t n = data.base_rows;
        const bool read = mapped::read([&] {
            for (const std::int64_t id : look) {
                const auto *at = std::lower_bound(ids, ids + n, id);
                if (at != ids + n && *at == id)
                    in_base.push_back(static_cast<std::size_t>(at - ids));
            }
        });
        if (!read) {
            data.unusable = true;
            return false;
        }
        if (data.removed.empty() && !in_base.empty())
            data.removed.assign(n, 0);
        for (const std::size_t at : in_base)
            if (!data.removed[at]) {
                data.removed[at] = 1;
                ++data.removed_count;
            }
    }
    const std::size_t added = change.added.size();
    if (added > 0) {
        data.extra_rowids.reserve(data.extra_rowids.size() + added);
        for (std::size_t i = 0; i < added; ++i)
            data.extra_at[change.added[i]] = data.extra_rowids.size() + i;
        data.extra_rowids.insert(data.extra_rowids.end(), change.added.begin(), change.added.end());
        data.extra_vectors.insert(data.extra_vectors.end(), change.vectors.begin(),
                                  change.vectors.begin() +
                                      static_cast<std::ptrdiff_t>(added * data.width));
        for (std::size_t c = 0; c < data.filters.size(); ++c) {
            auto &col = data.filters[c];
            if (const auto *texts = std::get_if<std::vector<std::string>>(&change.columns[c]))
                for (std::size_t i = 0; i < added; ++i)
                    col.extra.push_back(col.code_of((*texts)[i]));
            else
                for (std::size_t i = 0; i < added; ++i)
                    col.extra.push_back(std::get<std::vector<std::int64_t>>(change.columns[c])[i]);
        }
    }
    data.generation = change.after;
    return true;
}

std::shared_ptr<ScanData> load_scan(db::Connection &conn, const ScanTable &t,
                                    std::int64_t generation, std::int64_t count) {
    auto fresh = std::make_shared<ScanData>();
    fresh->generation = generation;
    fresh->width = t.width;
    std::string sql = "SELECT _row, " + qident(t.vector_column);
    const auto want = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
    for (const auto &f : t.filter_fields) {
        sql += ", " + qident(f.name);
        auto &col = fresh->filters.emplace_back();
        col.name = f.name;
        col.text = f.type == ColumnType::Text;
        (col.text ? col.own_codes.reserve(want) : col.own_ints.reserve(want));
    }
    fresh->own_rowids.reserve(want);
    fresh->own_vectors.reserve(want * t.width);
    auto st = conn.prepare(sql + " FROM " + qident(t.name) + " ORDER BY _row");
    while (st.step()) {
        fresh->own_rowids.push_back(st.get_int(0));
        const auto bytes = st.get_blob(1);
        if (bytes.size() != t.width * sizeof(float))
            throw Error("stored vector has " + std::to_string(bytes.size()) + " bytes, expected " +
                        std::to_string(t.width * sizeof(float)));
        const std::size_t at = fresh->own_vectors.size();
        fresh->own_vectors.resize(at + t.width);
        if (!bytes.empty())
            std::memcpy(fresh->own_vectors.data() + at, bytes.data(), bytes.size());
        for (std::size_t i = 0; i < fresh->filters.size(); ++i) {
            auto &col = fresh->filters[i];
            const int c = static_cast<int>(i) + 2;
            if (col.text)
                col.own_codes.push_back(col.code_of(st.text_view(c)));
            else
                col.own_ints.push_back(st.get_int(c));
        }
    }
    fresh->base_rows = fresh->own_rowids.size();
    fresh->base_rowids = fresh->own_rowids.data();
    fresh->base_vectors = fresh->own_vectors.data();
    for (auto &col : fresh->filters) {
        col.base_ints = col.own_ints.data();
        col.base_codes = col.own_codes.data();
    }
    return fresh;
}

// ---- the flat copy ------------------------------------------------------------------------
//
// Reading every vector of a large table out of SQLite is most of a process's first search. The
// rows of a table read whole are therefore also kept beside the store as "{table}.flat": a
// header, a meta part (each block's sum, each filter column's description and dictionary), then
// the row ids, the vectors and the filter columns as flat blocks, which every later process maps.
// A write of any process appends its change to the file as a piece of its own (the row ids it
// deleted, the rows it added), so the copy stays current at the cost of the change; a reader
// takes the base and the pieces that lead from the base's generation to the one committed now.
//
// The store stays the truth: a copy is used only when its header names this store (its id), this
// table, the same width and filter columns, its meta part checks, and its pieces lead exactly to
// the generation committed now with as many rows; anything else (another store's copy, a broken
// chain of pieces, a damaged or cut file, something not a regular file) is ignored, the table
// read from the store and the copy written again. The base's blocks are checked against their
// sums as the scans first read them, in parallel, never all before the first answer; a block
// that fails makes the search read the store. No file is ever changed in place but by appending:
// a new base is written whole under a temporary name and renamed, without a sync (it can always
// be made again), and a mapping of the old one stays valid.

namespace {

constexpr char kFlatMagic[8] = {'L', 'V', 'F', 'L', 'A', 'T', '0', '2'};
constexpr char kPieceMagic[8] = {'L', 'V', 'P', 'I', 'E', 'C', 'E', '1'};
constexpr std::uint32_t kFlatVersion = 2;
constexpr std::size_t kFlatName = 64; // names are at most 64 characters (checked_ident)
// Rows per checked block: a block's vectors (384 KB at 384 floats) stay in the processor's cache
// between the check and the scan.
constexpr std::size_t kBlockRows = 256;
constexpr std::size_t kDataAlign = 8;
// The meta part holds a sum per block and the filter columns' dictionaries.
constexpr std::size_t kMaxMetaBytes = std::size_t{256} << 20;

struct FlatHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t header_bytes;
    char store_id[kFlatName];
    char table[kFlatName];
    std::int64_t generation;
    std::uint64_t rows;
    std::uint64_t width;
    std::uint64_t columns;
    std::uint64_t block_rows;
    std::uint64_t meta_bytes;
    std::uint64_t meta_sum;
    std::uint64_t data_offset;
    std::uint64_t data_bytes;
    std::uint64_t header_sum; // of the bytes before it
};
static_assert(sizeof(FlatHeader) % 8 == 0);

// One filter column's description in the meta part, before its dictionary.
struct FlatColumn {
    char name[kFlatName];
    std::uint64_t text; // 1: codes (uint32) with a dictionary; 0: int64 values
    std::uint64_t dict_entries;
    std::uint64_t dict_bytes; // per entry a uint32 length and the text
};
static_assert(sizeof(FlatColumn) % 8 == 0);

struct PieceHeader {
    char magic[8];
    std::int64_t before;
    std::int64_t after;
    std::uint64_t deleted;
    std::uint64_t added;
    std::uint64_t body_bytes;
    std::uint64_t body_sum;
    std::uint64_t header_sum; // of the bytes before it
};
static_assert(sizeof(PieceHeader) % 8 == 0);

std::size_t padded(std::size_t n) { return (n + 7) / 8 * 8; }

template <class H> std::uint64_t header_sum(const H &h) {
    FlatSum sum;
    sum.add(&h, offsetof(H, header_sum));
    return sum.value();
}

void copy_name(char (&out)[kFlatName], const std::string &name) {
    std::memset(out, 0, kFlatName);
    std::memcpy(out, name.data(), std::min(name.size(), kFlatName));
}

bool same_name(const char (&field)[kFlatName], const std::string &name) {
    return name.size() <= kFlatName && std::memcmp(field, name.data(), name.size()) == 0 &&
           std::all_of(field + name.size(), field + kFlatName, [](char c) { return c == 0; });
}

// The data part's bytes for `rows` rows of this shape.
std::size_t data_bytes(std::size_t rows, std::size_t width, const std::vector<Field> &fields) {
    std::size_t n = rows * sizeof(std::int64_t) + padded(rows * width * sizeof(float));
    for (const auto &f : fields)
        n += f.type == ColumnType::Text ? padded(rows * sizeof(std::uint32_t))
                                        : rows * sizeof(std::int64_t);
    return n;
}

// The bytes of the pieces a copy may carry after its base before it is made again.
std::size_t tail_limit(std::size_t base_bytes) {
    return std::max<std::size_t>(base_bytes / 4, std::size_t{32} << 20);
}

// Reads `n` bytes at `offset` whole; false when the file ends first.
bool read_at(int fd, void *out, std::size_t n, std::size_t offset) {
    auto *p = static_cast<unsigned char *>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        offset += static_cast<std::size_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The header of a copy of this store's table and shape; none when the file holds another.
std::optional<FlatHeader> read_header(int fd, std::size_t length, const std::string &store_id,
                                      const ScanTable &t) {
    FlatHeader h;
    if (length < sizeof h || !read_at(fd, &h, sizeof h, 0) ||
        std::memcmp(h.magic, kFlatMagic, sizeof h.magic) != 0 || h.version != kFlatVersion ||
        h.header_bytes != sizeof h || h.header_sum != header_sum(h) ||
        !same_name(h.store_id, store_id) || !same_name(h.table, t.name) || h.width != t.width ||
        h.columns != t.filter_fields.size() || h.block_rows != kBlockRows ||
        h.meta_bytes > kMaxMetaBytes || h.data_offset < sizeof h + h.meta_bytes ||
        h.data_offset % kDataAlign != 0 || h.rows > length ||
        h.data_bytes != data_bytes(h.rows, h.width, t.filter_fields) ||
        h.data_offset + h.data_bytes > length)
        return std::nullopt;
    return h;
}

// Appends piece bytes of `change` to `out`.
void encode_piece(const RowChange &change, std::size_t width, std::string &out) {
    std::string body;
    auto put = [&](const void *p, std::size_t n) { body.append(static_cast<const char *>(p), n); };
    put(change.deleted.data(), change.deleted.size() * sizeof(std::int64_t));
    put(change.added.data(), change.added.size() * sizeof(std::int64_t));
    put(change.vectors.data(), change.added.size() * width * sizeof(float));
    for (const auto &col : change.columns) {
        if (const auto *texts = std::get_if<std::vector<std::string>>(&col)) {
            for (const auto &s : *texts) {
                const auto n = static_cast<std::uint32_t>(s.size());
                put(&n, sizeof n);
                put(s.data(), s.size());
            }
        } else {
            const auto &ints = std::get<std::vector<std::int64_t>>(col);
            put(ints.data(), ints.size() * sizeof(std::int64_t));
        }
    }
    body.resize(padded(body.size()), '\0');
    PieceHeader h{};
    std::memcpy(h.magic, kPieceMagic, sizeof h.magic);
    h.before = change.before;
    h.after = change.after;
    h.deleted = change.deleted.size();
    h.added = change.added.size();
    h.body_bytes = body.size();
    FlatSum sum;
    sum.add(body.data(), body.size());
    h.body_sum = sum.value();
    h.header_sum = header_sum(h);
    out.append(reinterpret_cast<const char *>(&h), sizeof h);
    out += body;
}

// The piece at `p` (of `n` bytes left); none when it is cut or damaged. `used` takes its bytes.
std::optional<RowChange> decode_piece(const unsigned char *p, std::size_t n, const ScanTable &t,
                                      std::size_t &used) {
    PieceHeader h;
    if (n < sizeof h)
        return std::nullopt;
    std::memcpy(&h, p, sizeof h);
    if (std::memcmp(h.magic, kPieceMagic, sizeof h.magic) != 0 || h.header_sum != header_sum(h) ||
        h.body_bytes > n - sizeof h || h.deleted > h.body_bytes || h.added > h.body_bytes)
        return std::nullopt;
    const unsigned char *body = p + sizeof h;
    FlatSum sum;
    sum.add(body, h.body_bytes);
    if (sum.value() != h.body_sum)
        return std::nullopt;
    std::size_t at = 0;
    bool ok = true;
    auto get = [&](void *out, std::size_t bytes) {
        if (!ok || bytes > h.body_bytes - at) {
            ok = false;
            return;
        }
        if (bytes)
            std::memcpy(out, body + at, bytes);
        at += bytes;
    };
    RowChange c;
    c.before = h.before;
    c.after = h.after;
    c.deleted.resize(h.deleted);
    get(c.deleted.data(), c.deleted.size() * sizeof(std::int64_t));
    if (!ok || h.added > h.body_bytes / std::max<std::size_t>(1, t.width * sizeof(float)))
        return std::nullopt;
    c.added.resize(h.added);
    get(c.added.data(), c.added.size() * sizeof(std::int64_t));
    c.vectors.resize(h.added * t.width);
    get(c.vectors.data(), c.vectors.size() * sizeof(float));
    for (const auto &f : t.filter_fields) {
        if (f.type == ColumnType::Text) {
            std::vector<std::string> texts;
            for (std::size_t i = 0; ok && i < h.added; ++i) {
                std::uint32_t len = 0;
                get(&len, sizeof len);
                if (!ok || len > h.body_bytes - at)
                    return std::nullopt;
                texts.emplace_back(reinterpret_cast<const char *>(body + at), len);
                at += len;
            }
            c.columns.emplace_back(std::move(texts));
        } else {
            std::vector<std::int64_t> ints(h.added);
            get(ints.data(), ints.size() * sizeof(std::int64_t));
            c.columns.emplace_back(std::move(ints));
        }
    }
    if (!ok)
        return std::nullopt;
    used = sizeof h + h.body_bytes;
    return c;
}

} // namespace

bool write_flat(const fs::path &folder, const std::string &store_id, const std::string &table,
                const ScanData &data) {
    if (store_id.empty() || store_id.size() > kFlatName || data.map || data.removed_count ||
        !data.extra_rowids.empty() || data.generation < 0)
        return false;
    try {
        const std::size_t rows = data.base_rows, width = data.width;
        std::string meta;
        const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
        for (std::size_t b = 0; b < blocks; ++b) {
            const auto [from, to] = block_span(b, kBlockRows, rows);
            const auto sum =
                block_sum(data.base_rowids, data.base_vectors, data.filters, width, from, to);
            meta.append(reinterpret_cast<const char *>(&sum), sizeof sum);
        }
        for (const auto &col : data.filters) {
            FlatColumn d{};
            copy_name(d.name, col.name);
            d.text = col.text ? 1 : 0;
            std::vector<const std::string *> entries(col.dict.size());
            for (const auto &[text, code] : col.dict)
                entries[code] = &text;
            std::string dict;
            for (const auto *e : entries) {
                const auto n = static_cast<std::uint32_t>(e->size());
                dict.append(reinterpret_cast<const char *>(&n), sizeof n);
                dict += *e;
            }
            d.dict_entries = entries.size();
            d.dict_bytes = dict.size();
            dict.resize(padded(dict.size()), '\0');
            meta.append(reinterpret_cast<const char *>(&d), sizeof d);
            meta += dict;
        }
        if (meta.size() > kMaxMetaBytes)
            return false;
        FlatHeader h{};
        std::memcpy(h.magic, kFlatMagic, sizeof h.magic);
        h.version = kFlatVersion;
        h.header_bytes = sizeof h;
        copy_name(h.store_id, store_id);
        copy_name(h.table, table);
        h.generation = data.generation;
        h.rows = rows;
        h.width = width;
        h.columns = data.filters.size();
        h.block_rows = kBlockRows;
        h.meta_bytes = meta.size();
        FlatSum sum;
        sum.add(meta.data(), meta.size());
        h.meta_sum = sum.value();
        h.data_offset = (sizeof h + meta.size() + kDataAlign - 1) / kDataAlign * kDataAlign;
        std::vector<Field> shape;
        for (const auto &col : data.filters)
            shape.push_back({col.name, col.text ? ColumnType::Text : ColumnType::Int64, 0});
        h.data_bytes = data_bytes(rows, width, shape);
        h.header_sum = header_sum(h);

        atomic_file::TempFile temp(flat_copy_path(folder, table));
        static const char zeros[kDataAlign] = {};
        auto pad_to = [&](std::size_t written, std::size_t to) { temp.write(zeros, to - written); };
        temp.write(&h, sizeof h);
        temp.write(meta.data(), meta.size());
        pad_to(sizeof h + meta.size(), h.data_offset);
        temp.write(data.base_rowids, rows * sizeof(std::int64_t));
        const std::size_t vector_bytes = rows * width * sizeof(float);
        temp.write(data.base_vectors, vector_bytes);
        pad_to(vector_bytes, padded(vector_bytes));
        for (const auto &col : data.filters) {
            if (col.text) {
                temp.write(col.base_codes, rows * sizeof(std::uint32_t));
                pad_to(rows * sizeof(std::uint32_t), padded(rows * sizeof(std::uint32_t)));
            } else {
                temp.write(col.base_ints, rows * sizeof(std::int64_t));
            }
        }
        temp.commit_unsynced();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::shared_ptr<ScanData> read_flat(const fs::path &folder, const std::string &store_id,
                                    const ScanTable &t, std::int64_t generation,
                                    std::int64_t rows) {
    if (store_id.empty() || rows < 0)
        return nullptr;
    std::error_code ec;
    Fd file{regular_file::open_for_reading(flat_copy_path(folder, t.name), ec)};
    if (file.fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return nullptr;
    const auto length = static_cast<std::size_t>(st.st_size);
    const auto h = read_header(file.fd, length, store_id, t);
    if (!h)
        return nullptr;
    const std::size_t base_end = h->data_offset + h->data_bytes;
    if (length - base_end > tail_limit(h->data_bytes))
        return nullptr;

    // The meta part: each block's sum, then each filter column's description and dictionary.
    std::string meta(h->meta_bytes, '\0');
    if (!read_at(file.fd, meta.data(), meta.size(), sizeof *h))
        return nullptr;
    FlatSum meta_sum;
    meta_sum.add(meta.data(), meta.size());
    if (meta_sum.value() != h->meta_sum)
        return nullptr;
    const std::size_t n = h->rows;
    const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
    if (blocks * sizeof(std::uint64_t) > meta.size())
        return nullptr;
    auto data = std::make_shared<ScanData>();
    data->generation = h->generation;
    data->width = t.width;
    data->base_rows = n;
    data->block_rows = kBlockRows;
    data->block_sums.resize(blocks);
    if (blocks) // an empty table's copy has no blocks, and its vector's data may be null
        std::memcpy(data->block_sums.data(), meta.data(), blocks * sizeof(std::uint64_t));
    data->checked = std::make_unique<std::atomic<std::uint8_t>[]>(blocks);
    std::size_t at = blocks * sizeof(std::uint64_t);
    for (const auto &f : t.filter_fields) {
        FlatColumn d;
        if (meta.size() - at < sizeof d)
            return nullptr;
        std::memcpy(&d, meta.data() + at, sizeof d);
        at += sizeof d;
        const bool text = f.type == ColumnType::Text;
        if (!same_name(d.name, f.name) || d.text != (text ? 1u : 0u) ||
            d.dict_bytes > meta.size() - at)
            return nullptr;
        auto &col = data->filters.emplace_back();
        col.name = f.name;
        col.text = text;
        std::size_t pos = 0;
        for (std::uint64_t e = 0; e < d.dict_entries; ++e) {
            std::uint32_t len = 0;
            if (d.dict_bytes - pos < sizeof len)
                return nullptr;
            std::memcpy(&len, meta.data() + at + pos, sizeof len);
            pos += sizeof len;
            if (d.dict_bytes - pos < len)
                return nullptr;
            col.dict.try_emplace(meta.substr(at + pos, len), static_cast<std::uint32_t>(e));
            pos += len;
        }
        if (col.dict.size() != d.dict_entries)
            return nullptr;
        at += padded(static_cast<std::size_t>(d.dict_bytes));
    }

    // The pieces appended since the base was written.
    std::vector<RowChange> pieces;
    if (length > base_end) {
        std::vector<unsigned char> tail(length - base_end);
        if (!read_at(file.fd, tail.data(), tail.size(), base_end))
            return nullptr;
        for (std::size_t pos = 0; pos < tail.size();) {
            std::size_t used = 0;
            auto piece = decode_piece(tail.data() + pos, tail.size() - pos, t, used);
            if (!piece)
                break; // cut short by a writer that died: what follows is not read
            pieces.push_back(std::move(*piece));
            pos += used;
        }
    }
    // The pieces that lead from the base to the state committed now, found backwards: a piece
    // of a write that never committed leads to a generation that is never current.
    std::vector<const RowChange *> chain;
    std::unordered_map<std::int64_t, const RowChange *> by_after;
    for (const auto &p : pieces)
        by_after[p.after] = &p;
    for (std::int64_t g = generation; g != h->generation;) {
        const auto found = by_after.find(g);
        if (found == by_after.end() || chain.size() > pieces.size())
            return nullptr;
        chain.push_back(found->second);
        g = found->second->before;
    }

    void *address = ::mmap(nullptr, base_end, PROT_READ, MAP_SHARED, file.fd, 0);
    if (address == MAP_FAILED)
        return nullptr;
    auto mapping = std::make_shared<Mapping>();
    mapping->address = address;
    mapping->length = base_end;
    ::madvise(address, base_end, MADV_WILLNEED);
    const auto *base = static_cast<const unsigned char *>(address) + h->data_offset;
    data->base_rowids = reinterpret_cast<const std::int64_t *>(base);
    data->base_vectors = reinterpret_cast<const float *>(base + n * sizeof(std::int64_t));
    std::size_t off = n * sizeof(std::int64_t) + padded(n * t.width * sizeof(float));
    for (auto &col : data->filters) {
        if (col.text) {
            col.base_codes = reinterpret_cast<const std::uint32_t *>(base + off);
            off += padded(n * sizeof(std::uint32_t));
        } else {
            col.base_ints = reinterpret_cast<const std::int64_t *>(base + off);
            off += n * sizeof(std::int64_t);
        }
    }
    data->map = std::move(mapping);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (!apply(*data, **it))
            return nullptr;
    if (data->rows() != static_cast<std::size_t>(rows))
        return nullptr;
    return data;
}

void append_piece(const fs::path &folder, const std::string &store_id, const ScanTable &t,
                  const RowChange &change) {
    if (store_id.empty())
        return;
    Fd file{::open(flat_copy_path(folder, t.name).c_str(),
                   O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const auto length = static_cast<std::size_t>(st.st_size);
    const auto h = read_header(file.fd, length, store_id, t);
    if (!h)
        return;
    std::string piece;
    encode_piece(change, t.width, piece);
    // Past the limit the next reader reads the table and writes the copy again anyway.
    if (length - (h->data_offset + h->data_bytes) + piece.size() > tail_limit(h->data_bytes))
        return;
    // One write: a piece cut short by a failure or a kill fails its sum and ends the chain.
    const char *p = piece.data();
    std::size_t left = piece.size();
    while (left > 0) {
        const ssize_t put = ::write(file.fd, p, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        p += put;
        left -= static_cast<std::size_t>(put);
    }
}

std::size_t cached_bytes() {
    std::lock_guard lock(cache_mutex);
    std::size_t total = 0;
    for (const auto &[key, data] : cache) {
        std::shared_lock held(data->mutex);
        total += data->own_bytes() + (data->map ? data->map->length : 0);
    }
    return total;
}

void clear_cache() {
    std::lock_guard lock(cache_mutex);
    cache.clear();
}

} // namespace lumora::vector_db
