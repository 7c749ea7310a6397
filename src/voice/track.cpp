/*
 * Stores a growing run of float samples, full blocks in a file and the rest in a buffer. Both
 * append methods go through take, which fills the buffer and calls flush at each full block;
 * on_disk_ counts the samples in the file, and pending_ follows directly after them. A snapshot
 * shares the open file and copies the buffer. Writes start at on_disk_ or later, so the range a
 * snapshot reads stays unchanged while the track grows.
 */
#include "voice/track.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/private_temp_dir.hpp"

namespace lumora::voice_chat {
namespace fs = std::filesystem;

namespace track_detail {
// The descriptor closes before the folder goes (members are dropped last to first).
struct TrackFile {
    std::unique_ptr<PrivateTempDir> dir;
    int fd = -1;
    ~TrackFile() {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace track_detail

namespace {

using track_detail::TrackFile;
constexpr std::size_t kSampleBytes = sizeof(float);

std::shared_ptr<TrackFile> open_track_file(const std::string &name) {
    const fs::path parent = paths::cache_dir();
    paths::create_private_dirs(parent);
    auto file = std::make_shared<TrackFile>();
    file->dir = std::make_unique<PrivateTempDir>(temp_prefix::kVoiceTracks, parent);
    const fs::path path = file->dir->path() / (name + ".f32");
    file->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file->fd < 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    return file;
}

void write_at(int fd, const float *samples, std::size_t count, std::size_t at) {
    const auto *bytes = reinterpret_cast<const char *>(samples);
    std::size_t left = count * kSampleBytes;
    auto offset = static_cast<off_t>(at * kSampleBytes);
    while (left > 0) {
        // pwrite may take fewer bytes than asked, hence the loop, and it moves no file position
        // that snapshot reads share. Offsets count samples: with 4-byte floats, at 16384 is byte
        // 65536.
        const ssize_t n = ::pwrite(fd, bytes, left, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes is reported as a full disk, as retrying it could loop for ever.
        if (n <= 0)
            throw std::system_error(n < 0 ? errno : ENOSPC, std::generic_category());
        bytes += n;
        left -= static_cast<std::size_t>(n);
        offset += n;
    }
}

void read_at(int fd, float *samples, std::size_t count, std::size_t at) {
    auto *bytes = reinterpret_cast<char *>(samples);
    std::size_t left = count * kSampleBytes;
    auto offset = static_cast<off_t>(at * kSampleBytes);
    while (left > 0) {
        const ssize_t n = ::pread(fd, bytes, left, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(fmt::format("track read: {}", std::strerror(errno)));
        if (n == 0)
            throw Error("track read: the file ended early");
        bytes += n;
        left -= static_cast<std::size_t>(n);
        offset += n;
    }
}

} // namespace

void TrackSnapshot::read(std::size_t begin, std::span<float> out) const {
    // begin is compared first so that the subtraction cannot wrap below zero.
    if (begin > size() || out.size() > size() - begin)
        throw Error("track read: past the end");
    std::size_t done = 0;
    if (begin < on_disk_) {
        // With 16384 samples on disk, begin 16380 and 10 wanted, 4 come from the file and the
        // other 6 from pending_ index 0 on.
        done = std::min(out.size(), on_disk_ - begin);
        read_at(file_->fd, out.data(), done, begin);
    }
    if (done < out.size()) {
        const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(begin + done - on_disk_);
        std::copy_n(from, out.size() - done, out.begin() + static_cast<std::ptrdiff_t>(done));
    }
}

std::vector<float> TrackSnapshot::all() const {
    std::vector<float> out(size());
    read(0, out);
    return out;
}

Track::Track(std::string name) : name_(std::move(name)) {}
Track::~Track() = default;

void Track::append(std::span<const float> samples) { take(samples.data(), samples.size()); }

void Track::append_zeros(std::size_t count) { take(nullptr, count); }

void Track::take(const float *samples, std::size_t count) {
    while (count > 0) {
        std::size_t n = count;
        if (!in_memory_) {
            if (pending_.capacity() < kTrackBlockSamples)
                pending_.reserve(kTrackBlockSamples);
            // Fills up to exactly one block: with 16000 waiting, 1000 new samples go in as 384, a
            // flush, then 616.
            n = std::min(count, kTrackBlockSamples - pending_.size());
        }
        if (samples) {
            pending_.insert(pending_.end(), samples, samples + n);
            samples += n;
        } else {
            pending_.insert(pending_.end(), n, 0.0f);
        }
        count -= n;
        if (!in_memory_ && pending_.size() == kTrackBlockSamples)
            flush();
    }
}

void Track::flush() {
    try {
        if (!file_)
            file_ = open_track_file(name_);
        write_at(file_->fd, pending_.data(), pending_.size(), on_disk_);
    } catch (const std::exception &e) {
        logging::logger("lumora_lib::voice_chat")
            ->warn("[voice] the {} track stays in memory: {}", name_, e.what());
        // pending_ keeps its samples and on_disk_ stays put, so nothing is lost: earlier blocks
        // are still read from the file, and whatever a broken write left past on_disk_ is not.
        // take stops flushing from here on.
        in_memory_ = true;
        return;
    }
    on_disk_ += pending_.size();
    pending_.clear();
}

void Track::clear() {
    // Gives up this track's share only: a snapshot holding the file keeps it open, and the next
    // flush makes another.
    file_.reset();
    on_disk_ = 0;
    in_memory_ = false;
    // clear() keeps a vector's capacity, so a buffer that outgrew one block in memory is swapped
    // away to free it.
    if (pending_.capacity() > kTrackBlockSamples)
        std::vector<float>().swap(pending_);
    else
        pending_.clear();
}

TrackSnapshot Track::snapshot() const {
    TrackSnapshot s;
    s.file_ = file_;
    s.on_disk_ = on_disk_;
    s.pending_ = pending_;
    return s;
}

} // namespace lumora::voice_chat
