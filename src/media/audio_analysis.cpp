/*
 * Decodes a media file's sound once and derives a pitch contour and a spectrogram from it, which
 * it stores as cache files, reads back and packs into byte replies. During a build the calling
 * thread cuts the samples into shared pieces and queues them for one thread per analysis; files
 * are written only after those threads have ended. Both cache formats start with a header of equal
 * size, and readers check its magic, version and counts against the file's size before they trust
 * the counts.
 */
#include "media/audio_analysis.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "media/cache_file.hpp"

namespace lumora::audio_analysis {
namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "cache files and replies are written in the host's byte order");

// ---- cache files ----------------------------------------------------------------------------

namespace {

constexpr char kPitchMagic[4] = {'S', 'P', 'I', 'T'};
// A file with another number is refused on load and reported as not current, so a change to the
// layout needs a new number.
constexpr std::uint32_t kPitchVersion = 2;
constexpr char kSpecMagic[4] = {'S', 'P', 'S', 'P'};
constexpr std::uint32_t kSpecVersion = 3;
// Both formats fill it exactly: 4 bytes of magic and five four-byte fields, 4 + 5 × 4 = 24. The
// data starts right after it.
constexpr std::size_t kHeader = 24;

void make_parent(const fs::path &path) {
    // A bare file name has no folder to create.
    if (!path.has_parent_path())
        return;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw Error(kCacheIo + ec.message());
}

// Copies the bytes out because the header is a plain byte array, with no promise of alignment for
// T.
template <typename T> T field(const std::uint8_t *header, std::size_t offset) {
    T v;
    std::memcpy(&v, header + offset, sizeof v);
    return v;
}

// The order written here fixes the offsets that read_spec_layout and spec_cache_is_current use:
// version at 4, frame_ms at 8, bands at 12, frames at 16, top_hz at 20.
void write_spec_header(cache_file::AtomicWriter &w, const SpectrogramData &s) {
    w.write(kSpecMagic, 4);
    w.put<std::uint32_t>(kSpecVersion);
    w.put<float>(s.frame_ms);
    w.put<std::uint32_t>(s.bands);
    w.put<std::uint32_t>(s.frames);
    w.put<float>(s.top_hz);
}

} // namespace

void save_pitch_cache(const fs::path &path, const PitchContour &contour) {
    make_parent(path);
    cache_file::AtomicWriter w(path, kCacheIo);
    w.write(kPitchMagic, 4);
    w.put<std::uint32_t>(kPitchVersion);
    w.put<std::uint32_t>(contour.frame_ms);
    w.put<float>(contour.min_semi);
    w.put<float>(contour.max_semi);
    // This count, at offset 20, is what tells a reader how many floats follow.
    w.put<std::uint32_t>(static_cast<std::uint32_t>(contour.semitones.size()));
    w.write(contour.semitones.data(), contour.semitones.size() * sizeof(float));
    w.commit();
}

PitchContour load_pitch_cache(const fs::path &path) {
    cache_file::Reader r(path, kCacheIo);
    std::uint8_t h[kHeader];
    r.read_at(0, h, kHeader);
    if (std::memcmp(h, kPitchMagic, 4) != 0)
        throw Error("pitch cache: bad magic");
    auto version = field<std::uint32_t>(h, 4);
    if (version != kPitchVersion)
        throw Error(fmt::format("pitch cache: unsupported version {}", version));
    PitchContour c;
    c.frame_ms = field<std::uint32_t>(h, 8);
    c.min_semi = field<float>(h, 12);
    c.max_semi = field<float>(h, 16);
    // Widened to 64 bits in the check below: in 32 bits a damaged count of 1,073,741,824 times 4
    // would wrap to 0 and pass.
    auto n = field<std::uint32_t>(h, 20);
    // The size is checked before the values are allocated.
    if (r.size() < kHeader + std::uint64_t{n} * 4)
        throw Error(std::string(kCacheIo) + cache_file::kShortRead);
    c.semitones.resize(n);
    r.read_at(kHeader, c.semitones.data(), std::size_t{n} * 4);
    return c;
}

// Judges a file by its header and size without reading the values, and answers false if peek
// fails. The size must match exactly, so 100 values need 24 + 400 = 424 bytes; load_pitch_cache
// also accepts a longer file.
bool pitch_cache_is_current(const fs::path &path) {
    std::uint8_t h[kHeader];
    std::uint64_t size = 0;
    if (!cache_file::peek(path, h, kHeader, size))
        return false;
    return std::memcmp(h, kPitchMagic, 4) == 0 && field<std::uint32_t>(h, 4) == kPitchVersion &&
           size == kHeader + std::uint64_t{field<std::uint32_t>(h, 20)} * 4;
}

void save_spec_cache(const fs::path &path, const SpectrogramData &spec) {
    make_parent(path);
    cache_file::AtomicWriter w(path, kCacheIo);
    write_spec_header(w, spec);
    w.write(spec.cells.data(), spec.cells.size());
    w.commit();
}

// Writes the cells in the runs the builder hands out, so they need not sit in one buffer here.
// Only the header fields of the layout are used, and the runs must add up to bands × frames or the
// file will not count as current.
void save_spec_cache(const fs::path &path, SpectrogramBuilder &builder,
                     const SpectrogramData &layout) {
    make_parent(path);
    cache_file::AtomicWriter w(path, kCacheIo);
    write_spec_header(w, layout);
    builder.cells([&](std::span<const std::uint8_t> c) { w.write(c.data(), c.size()); });
    w.commit();
}

namespace {

// The header of a spectrogram cache, checked, and its cell count checked against the file's size.
SpectrogramData read_spec_layout(const cache_file::Reader &r, std::uint64_t &count) {
    std::uint8_t h[kHeader];
    r.read_at(0, h, kHeader);
    if (std::memcmp(h, kSpecMagic, 4) != 0)
        throw Error("spec cache: bad magic");
    auto version = field<std::uint32_t>(h, 4);
    if (version != kSpecVersion)
        throw Error(fmt::format("spec cache: unsupported version {}", version));
    SpectrogramData s;
    s.frame_ms = field<float>(h, 8);
    s.bands = field<std::uint32_t>(h, 12);
    s.frames = field<std::uint32_t>(h, 16);
    s.top_hz = field<float>(h, 20);
    // One byte per cell. Widened before multiplying, since 70,000 × 70,000 already exceeds 32
    // bits.
    count = std::uint64_t{s.bands} * s.frames;
    // The first test keeps the subtraction in the second from wrapping below zero on a file
    // shorter than the header.
    if (r.size() < kHeader || count > r.size() - kHeader)
        throw Error(std::string(kCacheIo) + cache_file::kShortRead);
    return s;
}

// Five four-byte fields: the four layout values and the cell count. Magic and version stay in the
// file.
constexpr std::size_t kSpecReplyHeader = 20;

void write_spec_reply_header(std::uint8_t *out, const SpectrogramData &s, std::uint32_t cells) {
    std::memcpy(out, &s.frame_ms, 4);
    std::memcpy(out + 4, &s.bands, 4);
    std::memcpy(out + 8, &s.frames, 4);
    std::memcpy(out + 12, &s.top_hz, 4);
    std::memcpy(out + 16, &cells, 4);
}

} // namespace

SpectrogramData load_spec_cache(const fs::path &path) {
    cache_file::Reader r(path, kCacheIo);
    std::uint64_t count = 0;
    SpectrogramData s = read_spec_layout(r, count);
    s.cells.resize(static_cast<std::size_t>(count));
    r.read_at(kHeader, s.cells.data(), s.cells.size());
    return s;
}

std::vector<std::uint8_t> load_spectrogram_response(const fs::path &path) {
    cache_file::Reader r(path, kCacheIo);
    std::uint64_t count = 0;
    // Holds the header fields only; its cells stay empty.
    SpectrogramData s = read_spec_layout(r, count);
    // The cells go from the file straight into the reply: an hour is some 46 MB, and a second
    // buffer of it (then a copy) costs more than the read itself.
    std::vector<std::uint8_t> out(kSpecReplyHeader + static_cast<std::size_t>(count));
    write_spec_reply_header(out.data(), s, static_cast<std::uint32_t>(count));
    r.read_at(kHeader, out.data() + kSpecReplyHeader, static_cast<std::size_t>(count));
    return out;
}

// Same test as for pitch, with one byte per cell: 80 bands × 1,000 frames need exactly 80,024
// bytes.
bool spec_cache_is_current(const fs::path &path) {
    std::uint8_t h[kHeader];
    std::uint64_t size = 0;
    if (!cache_file::peek(path, h, kHeader, size))
        return false;
    std::uint64_t count = std::uint64_t{field<std::uint32_t>(h, 12)} * field<std::uint32_t>(h, 16);
    return std::memcmp(h, kSpecMagic, 4) == 0 && field<std::uint32_t>(h, 4) == kSpecVersion &&
           size == kHeader + count;
}

namespace {

// Pieces of the decoded stream handed from the reading thread to one analysis thread. Bounded,
// so a slow consumer holds the converter back instead of letting the stream pile up in memory.
class PieceQueue {
  public:
    using Piece = std::shared_ptr<const std::vector<float>>;
    // Blocks while the queue is full. After stop() the piece is dropped without an error, so the
    // reading thread can go on feeding the other analysis.
    void push(Piece p) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return q_.size() < kMaxPieces || stopped_; });
        if (stopped_)
            return;
        q_.push_back(std::move(p));
        not_empty_.notify_one();
    }
    // Null at the end of the stream.
    Piece pop() {
        std::unique_lock lock(mu_);
        // Closing does not discard pieces: those still queued are handed out first, and null
        // follows once the queue is empty.
        not_empty_.wait(lock, [&] { return !q_.empty() || closed_; });
        if (q_.empty())
            return nullptr;
        Piece p = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return p;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        not_empty_.notify_all();
    }
    // The consumer gave up: producers stop waiting.
    void stop() {
        std::lock_guard lock(mu_);
        stopped_ = true;
        q_.clear();
        not_full_.notify_all();
    }

  private:
    // With pieces of 32,768 floats (128 KiB, about 2 seconds at 16 kHz) a full queue holds some 4
    // MiB, or 65 seconds of sound.
    static constexpr std::size_t kMaxPieces = 32;
    std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<Piece> q_;
    bool closed_ = false;
    bool stopped_ = false;
};

// One analysis running on its own thread over the pieces of the stream.
class Stage {
  public:
    explicit Stage(std::function<void(std::span<const float>)> consume)
        : consume_(std::move(consume)), thread_([this] { run(); }) {}
    // Covers the exit by exception, when finish() was not reached: destroying a joinable thread
    // would end the program. Queued pieces are still consumed first, and a failure of the analysis
    // is not reported here.
    ~Stage() {
        queue_.close();
        if (thread_.joinable())
            thread_.join();
    }
    void push(PieceQueue::Piece p) { queue_.push(std::move(p)); }
    // Waits for every piece to be consumed; a failure of the analysis passes up here.
    void finish() {
        queue_.close();
        // The join comes before failure_ is read, which makes the read safe without a lock. It
        // also means finish() may be called only once.
        thread_.join();
        if (failure_)
            std::rethrow_exception(failure_);
    }

  private:
    void run() {
        try {
            while (auto p = queue_.pop())
                consume_(*p);
        } catch (...) {
            // An exception leaving the thread would end the program, so it is kept for finish().
            // Stopping the queue then frees a reader that may be waiting for room.
            failure_ = std::current_exception();
            queue_.stop();
        }
    }
    std::function<void(std::span<const float>)> consume_;
    PieceQueue queue_;
    std::exception_ptr failure_;
    // Declared last because members are built in this order: the thread starts at once and uses
    // the function, queue and failure slot above.
    std::thread thread_;
};

} // namespace

// A null path skips that analysis; with both null nothing is decoded. A failure in decoding or in
// either analysis passes to the caller before any cache is saved.
void build_analysis_caches(const std::string &media, const fs::path *pitch_out,
                           const fs::path *spec_out) {
    if (!pitch_out && !spec_out)
        return;
    std::optional<PitchTracker> pitch;
    std::optional<SpectrogramBuilder> spec;
    // Used by the pitch thread alone. The analysis objects and these buffers are declared outside
    // the block below so that they outlive the threads.
    Decimator2 halve;
    std::vector<float> half;
    if (pitch_out)
        pitch.emplace();
    if (spec_out) {
        make_parent(*spec_out);
        // A bare file name has an empty parent path, so the current folder is passed instead.
        spec.emplace(spec_out->parent_path().empty() ? fs::path(".") : spec_out->parent_path());
    }
    {
        // The pitch track and the spectrogram run on threads of their own beside the reading
        // thread, so the build takes about as long as the decode itself.
        std::optional<Stage> pitch_stage, spec_stage;
        if (pitch)
            pitch_stage.emplace([&](std::span<const float> s) {
                half.clear();
                halve.push(s, half);
                pitch->push(half);
            });
        if (spec)
            spec_stage.emplace([&](std::span<const float> s) { spec->push(s); });
        auto piece = std::make_shared<std::vector<float>>();
        auto flush = [&] {
            if (piece->empty())
                return;
            // Both stages share this one piece without copying, and it is not written to after
            // this point. The move leaves `piece` null, hence the new vector at the end.
            PieceQueue::Piece shared = std::move(piece);
            if (pitch_stage)
                pitch_stage->push(shared);
            if (spec_stage)
                spec_stage->push(shared);
            piece = std::make_shared<std::vector<float>>();
        };
        stream_pcm_mono(media, 16000, [&](std::span<const float> s) {
            piece->insert(piece->end(), s.begin(), s.end());
            // Checked after a whole chunk is added, so a piece can be larger: 30,000 samples plus
            // a chunk of 4,000 go out as 34,000.
            if (piece->size() >= 32768)
                flush();
        });
        // Sends the remainder that never reached the threshold.
        flush();
        if (pitch_stage)
            pitch_stage->finish();
        if (spec_stage)
            spec_stage->finish();
    }
    // Both threads have been joined by now, so the trackers can be used from this one.
    if (pitch)
        save_pitch_cache(*pitch_out, pitch->finish());
    if (spec) {
        // Must come before the save, which needs the finished layout for the header.
        SpectrogramData layout = spec->finish();
        save_spec_cache(*spec_out, *spec, layout);
    }
}

// ---- replies --------------------------------------------------------------------------------

namespace {
template <typename T> void append(std::vector<std::uint8_t> &out, T v) {
    std::uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
}
} // namespace

// Sixteen bytes of header, then the floats: 100 values make 416 bytes.
std::vector<std::uint8_t> encode_pitch_response(const PitchContour &c) {
    std::vector<std::uint8_t> out;
    out.reserve(16 + 4 * c.semitones.size());
    append<std::uint32_t>(out, c.frame_ms);
    append<float>(out, c.min_semi);
    append<float>(out, c.max_semi);
    append<std::uint32_t>(out, static_cast<std::uint32_t>(c.semitones.size()));
    const auto *p = reinterpret_cast<const std::uint8_t *>(c.semitones.data());
    out.insert(out.end(), p, p + c.semitones.size() * sizeof(float));
    return out;
}

// Gives the same layout as load_spectrogram_response, but from cells already in memory.
std::vector<std::uint8_t> encode_spectrogram_response(const SpectrogramData &s) {
    std::vector<std::uint8_t> out(kSpecReplyHeader + s.cells.size());
    write_spec_reply_header(out.data(), s, static_cast<std::uint32_t>(s.cells.size()));
    std::copy(s.cells.begin(), s.cells.end(), out.begin() + kSpecReplyHeader);
    return out;
}

} // namespace lumora::audio_analysis
