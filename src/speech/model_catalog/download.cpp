/*
 * Fetches catalogue models over HTTP into the models folder and tracks the running downloads by
 * id. A call to download_model claims its id, then download_catalog_model picks a route by source
 * type: model files go through stream_to_file, which fills a partial file, resumes it with a Range
 * request and renames it once it has passed its checks, while voices are gathered in memory and
 * written as one pack. A shared atomic flag carries cancellation into those loops. Progress
 * travels back through nested callbacks to a throttle and from there to an event.
 */
#include "speech/model_catalog/download.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/app.hpp"
#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "http/client.hpp"

namespace lumora::model_catalog::download {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Ignores letter case, since a table digest may be written in either. The length test comes first
// and keeps b[i] in range.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void remove_quietly(const fs::path &p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Digest check of a finished partial file, then the move into place.
void verify_and_place(const fs::path &partial, const fs::path &dest,
                      const std::optional<Digest> &digest) {
    // A row without a digest skips straight to the rename.
    if (digest) {
        std::string got;
        try {
            got = digest_file(partial, digest->kind);
        } catch (const std::system_error &e) {
            throw Error(e.code().message());
        }
        if (!same_digest(got, digest->hex)) {
            // A partial file with wrong content must go: left in place, the next attempt would
            // resume from its end and fail the same way.
            remove_quietly(partial);
            throw Error("Checksum mismatch (expected " + digest->hex + ", got " + got + ")");
        }
    }
    std::error_code ec;
    // The partial file sits beside its destination, so this is a rename within one folder and the
    // final name does not appear on half-written data.
    fs::rename(partial, dest, ec);
    if (ec)
        throw Error(ec.message());
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        // The bound is tested before multiplying: v may be at most 1844674407370955160, and ten
        // times that plus 9 still fits in 64 bits. Signs and spaces are refused too.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Closes the descriptor on every way out of the owner's scope, exceptions included; -1 means there
// is nothing to close.
class Fd {
  public:
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
};

} // namespace

std::string sha256_file(const fs::path &path) { return digest_file(path, Digest::Kind::Sha256); }

std::string sha1_file(const fs::path &path) { return digest_file(path, Digest::Kind::Sha1); }

// Reads in 64 KiB pieces, so the size of a model does not matter for memory. Throws
// std::system_error, which verify_and_place turns into Error.
std::string digest_file(const fs::path &path, Digest::Kind kind) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), kind == Digest::Kind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr);
    std::vector<char> buf(65536);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the stream's fail state while still
        // delivering bytes, so the count decides here, not the state.
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        throw std::system_error(EIO, std::generic_category());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex::encode(std::span(md, len));
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (value.substr(0, kUnit.size()) != kUnit)
        return std::nullopt;
    value.remove_prefix(kUnit.size());
    auto dash = value.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    return parse_u64(value.substr(0, dash));
}

// A file that is missing or cannot be measured counts as 0, which means a download from the start.
// Also used below to get the size of finished files.
std::uint64_t resume_offset(const fs::path &path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Asks for 5 percent more than needed: 1000 bytes require 1050. When the file system cannot be
// queried the answer is yes, and a full disk then shows up as a write error.
bool has_free_space(const fs::path &folder, std::uint64_t needed) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return true;
    const std::uint64_t avail = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return avail >= needed + needed / 20;
}

// Each record must have the same length, because that puts voice i at byte i * kVoiceBytes of the
// pack.
std::string assemble_voices(const std::vector<std::string> &voices) {
    std::string out;
    out.reserve(voices.size() * kVoiceBytes);
    for (const auto &v : voices) {
        if (v.size() != kVoiceBytes)
            throw Error(incomplete_text(kVoiceBytes, v.size()));
        out += v;
    }
    return out;
}

std::string incomplete_text(std::uint64_t expected, std::uint64_t got) {
    return "Download incomplete (expected " + std::to_string(expected) + " bytes, got " +
           std::to_string(got) + ")";
}

namespace {

enum class Attempt { Done, Restart };

// One request for the rest of the file. Answers Restart when the server answered a range from
// another byte than the one asked for: the partial file is gone and the caller asks again.
Attempt stream_attempt(const std::string &url, const fs::path &dest, const fs::path &partial,
                       const std::optional<Digest> &digest, const CancelFlag &cancel,
                       const std::function<void(std::uint64_t, std::uint64_t)> &progress) {
    // The size at the start decides whether a range is asked for. The head callback sets it back
    // to 0 when the server sends something other than a partial answer.
    std::uint64_t offset = resume_offset(partial);

    http::Request req;
    req.url = url;
    if (offset > 0)
        req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    // Large files: no useful total limit, but a connection that never answers is still noticed.
    req.timeouts.total = std::chrono::hours(12);

    // The callbacks below record their outcome in these variables instead of throwing through the
    // HTTP client; settled() turns them into a result afterwards.
    Fd file;
    std::optional<std::string> stop;
    bool opened = false, range_done = false, restart = false;
    std::uint64_t remaining = 0, written = 0;
    bool length_known = false;

    // Answers false when the body must not be read.
    auto on_head = [&](int status, const http::Headers &headers) -> bool {
        http::Response head;
        head.status = status;
        head.headers = headers;
        if (offset > 0 && status == 416) {
            // The server has nothing after our offset: the partial file may already be whole.
            auto cr = head.header("Content-Range");
            if (cr && cr->rfind("bytes */", 0) == 0 && parse_u64(cr->substr(8)) == offset) {
                range_done = true;
                return false;
            }
        }
        if (offset > 0 && status == 206) {
            // Appending bytes from anywhere else would make a file of the right size and the
            // wrong content.
            auto cr = head.header("Content-Range");
            if (!cr || content_range_start(*cr) != offset) {
                remove_quietly(partial);
                restart = true;
                return false;
            }
        }
        // A 200 answer to a ranged request carries the whole file, so the old bytes are dropped
        // and writing begins at 0. A 416 whose size did not match also comes through here and then
        // stops below with its HTTP error, leaving the next call to start afresh.
        if (offset > 0 && status != 206) {
            remove_quietly(partial);
            offset = 0;
        }
        if (!head.success()) {
            stop = "HTTP " + http::status_text(status) + ": " + url;
            return false;
        }
        if (auto len = head.header("Content-Length"); len && parse_u64(*len)) {
            // This is the length of the body, not of the file: resuming at 300 with a
            // Content-Length of 700 makes a total of 1000. Without the header it stays 0 and the
            // space check below has nothing to refuse.
            remaining = *parse_u64(*len);
            length_known = true;
        }
        if (dest.has_parent_path() && !has_free_space(dest.parent_path(), remaining)) {
            stop = "Not enough free disk space for this download.";
            return false;
        }
        // Opened without O_TRUNC because a resumed file must keep its first bytes; the seek puts
        // new data right behind them.
        file.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (file.fd < 0 || ::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            stop = errno_text(errno);
            return false;
        }
        // Clears leftovers when starting from 0. Otherwise an older, longer partial file would
        // keep its tail behind the new body.
        if (offset == 0 && ::ftruncate(file.fd, 0) != 0) {
            stop = errno_text(errno);
            return false;
        }
        opened = true;
        return true;
    };
    req.on_response = on_head;
    req.on_body = [&](std::string_view piece) -> bool {
        // Tested for each piece that arrives. The partial file is kept, so a cancelled download
        // can be resumed later.
        if (cancel && cancel->load(std::memory_order_acquire)) {
            stop = "cancelled";
            return false;
        }
        if (piece.empty())
            return true;
        // write may take fewer bytes than offered, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        for (std::size_t done = 0; done < piece.size();) {
            auto n = ::write(file.fd, piece.data() + done, piece.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                stop = errno_text(errno);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        written += piece.size();
        // Counts the bytes already on disk, so a resumed download does not report from zero. A
        // fresh one of unknown length reports a total of 0.
        if (progress)
            progress(offset + written, offset + remaining);
        return true;
    };

    // What the callbacks settled, if anything: a stop, a restart, or a partial file found whole.
    auto settled = [&]() -> std::optional<Attempt> {
        if (stop)
            throw Error(*stop);
        if (restart)
            return Attempt::Restart;
        if (range_done) {
            verify_and_place(partial, dest, digest);
            return Attempt::Done;
        }
        return std::nullopt;
    };
    http::Response res;
    try {
        res = http::perform(req);
    } catch (const std::exception &e) {
        // The client may throw merely because a callback refused to go on. The recorded outcome is
        // therefore looked at first, and the exception's text is used only when there is none.
        if (auto done = settled())
            return *done;
        throw Error(std::string(opened ? "Stream error: " : "Download failed: ") + e.what());
    }
    if (auto done = settled())
        return *done;
    // An empty body never reached the head callback.
    if (!opened && !on_head(res.status, res.headers)) {
        if (auto done = settled())
            return *done;
        throw Error("Download failed");
    }
    // The data is flushed to disk before the rename, so that a crash does not leave the final name
    // on a file whose content was still in the cache.
    if (::fsync(file.fd) != 0 || ::close(file.fd) != 0) {
        file.fd = -1;
        throw Error(errno_text(errno));
    }
    // Tells the Fd destructor that the descriptor is already closed; the number could by then
    // belong to another file.
    file.fd = -1;
    // A short body is an error, never a success: the partial file stays for the next attempt.
    if (length_known && written != remaining)
        throw Error(incomplete_text(offset + remaining, offset + written));
    verify_and_place(partial, dest, digest);
    return Attempt::Done;
}

} // namespace

void stream_to_file(const std::string &url, const fs::path &dest,
                    const std::optional<Digest> &digest, const CancelFlag &cancel,
                    const std::function<void(std::uint64_t, std::uint64_t)> &progress) {
    std::error_code ec;
    if (dest.has_parent_path()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec)
            throw Error(ec.message());
    }
    // An existing destination counts as finished and is not hashed again.
    if (fs::exists(dest, ec))
        return;
    fs::path partial = dest;
    // The extension is replaced, not appended: "model.onnx" becomes "model.part". Two files in one
    // folder that differ only in their extension would share a partial file, so the catalogue must
    // not list such a pair.
    partial.replace_extension("part");
    // After a restart there is no partial file, so the second request asks for no range and
    // cannot be refused the same way.
    if (stream_attempt(url, dest, partial, digest, cancel, progress) == Attempt::Restart)
        stream_attempt(url, dest, partial, digest, cancel, progress);
}

void download_catalog_model(const CatalogModel &row, const CancelFlag &cancel,
                            const Progress &progress) {
    const fs::path dir = models_dir();
    if (const auto *single = std::get_if<SingleSource>(&row.source)) {
        stream_to_file(single->url, dir / row.file_name, row.digest, cancel, progress);
        return;
    }
    if (const auto *folder = std::get_if<FolderSource>(&row.source)) {
        const fs::path sub = dir / folder->folder_name;
        std::error_code ec;
        fs::create_directories(sub, ec);
        if (ec)
            throw Error("Cannot create " + sub.string() + ": " + ec.message());
        // An estimate from the table, because the real sizes are not known before each file is
        // requested.
        const std::uint64_t total = static_cast<std::uint64_t>(row.size_mb) * 1048576;
        std::uint64_t completed = 0;
        for (const auto &f : folder->files) {
            const fs::path path = sub / f.file_name;
            if (!fs::exists(path, ec))
                stream_to_file(f.url, path, f.digest, cancel, [&](std::uint64_t w, std::uint64_t) {
                    if (progress)
                        progress(completed + w, total);
                });
            // Adds the file's size on disk whether it was just fetched or already there. If the
            // first file has 100 bytes, the second one reports from 100 upwards.
            completed += resume_offset(path);
        }
        return;
    }
    // The two other source types have returned by now. A new alternative in the variant needs its
    // own branch above, or std::get throws here.
    const auto &bundle = std::get<KokoroBundleSource>(row.source);
    const std::uint64_t voices = bundle.voice_names.size() * kVoiceBytes;
    const fs::path model = dir / row.file_name;
    std::error_code ec;
    if (!fs::exists(model, ec))
        stream_to_file(bundle.model_url, model, row.digest, cancel,
                       [&](std::uint64_t w, std::uint64_t t) {
                           // The model's own total is widened by the size of all voices, so that
                           // progress does not reach 100 percent before the voices are fetched.
                           if (progress)
                               progress(w, t + voices);
                       });
    const std::uint64_t m = resume_offset(model);
    const fs::path pack = dir / bundle.voices_file_name;
    if (fs::exists(pack, ec))
        return;
    // Voices stay in memory until all have arrived. A failure or cancellation halfway leaves no
    // pack behind, and the next call fetches them again from the first.
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < bundle.voice_names.size(); ++i) {
        const auto &name = bundle.voice_names[i];
        // Cancellation is noticed between voices; a request that has begun runs to its end or its
        // time limit.
        if (cancel && cancel->load(std::memory_order_acquire))
            throw Error("cancelled");
        http::Request req;
        req.url = bundle.voices_base_url + "/" + name + ".bin";
        req.timeouts.total = std::chrono::minutes(10);
        http::Response res;
        try {
            res = http::perform(req);
        } catch (const std::exception &e) {
            throw Error("Voice " + name + ": " + e.what());
        }
        if (!res.success())
            throw Error("Voice " + name + ": HTTP " + http::status_text(res.status));
        // A body of another length is no voice (an error page answered with 200, a cut-off
        // transfer): taken in, it would speak as silence under that voice's name.
        if (res.body.size() != kVoiceBytes)
            throw Error("Voice " + name + ": " + incomplete_text(kVoiceBytes, res.body.size()));
        parts.push_back(std::move(res.body));
        // After the third voice i is 2, so m + 3 * kVoiceBytes is reported; the last voice brings
        // the count up to the total.
        if (progress)
            progress(m + (i + 1) * kVoiceBytes, m + voices);
    }
    // The temporary name is one that files() does not list, so an unfinished pack is not taken for
    // a downloaded model.
    fs::path tmp = pack;
    tmp.replace_extension("part");
    try {
        atomic_file::write_file(pack, assemble_voices(parts), {.temp = tmp});
    } catch (const atomic_file::Failure &e) {
        throw Error(e.code().message());
    }
}

// Lets through the first report, the final one and those at least 100 ms after the last emitted;
// of the rest only the newest is held. Calls at 0, 40 and 120 ms emit the first and third, and the
// held second is dropped as outdated. With a total of 0 no report counts as final.
void ThrottledProgress::operator()(std::uint64_t downloaded, std::uint64_t total) {
    auto now = std::chrono::steady_clock::now();
    bool last = total > 0 && downloaded >= total;
    if (any_ && !last && now - last_ < std::chrono::milliseconds(100)) {
        held_.emplace(downloaded, total);
        return;
    }
    any_ = true;
    last_ = now;
    held_.reset();
    emit_(downloaded, total);
}

// Sends the report still held back, if there is one, so the listener ends on the latest numbers.
void ThrottledProgress::finish() {
    if (!held_)
        return;
    auto [downloaded, total] = *held_;
    held_.reset();
    last_ = std::chrono::steady_clock::now();
    emit_(downloaded, total);
}

} // namespace lumora::model_catalog::download

namespace lumora::model_catalog::commands {

// Replaces a flag already stored under the id, after which cancel no longer reaches the earlier
// holder. Use try_start where a second download must be refused.
download::CancelFlag DownloadState::start(const std::string &id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    flags_[id] = flag;
    return flag;
}

download::CancelFlag DownloadState::try_start(const std::string &id) {
    std::lock_guard lock(mu_);
    // One lookup both tests for the id and claims it. The empty pointer is filled before the lock
    // is released, so cancel does not find a null flag.
    auto [it, inserted] = flags_.try_emplace(id);
    if (!inserted)
        return nullptr;
    it->second = std::make_shared<std::atomic<bool>>(false);
    return it->second;
}

bool DownloadState::running(const std::string &id) {
    std::lock_guard lock(mu_);
    return flags_.count(id) > 0;
}

void DownloadState::finish(const std::string &id) {
    std::lock_guard lock(mu_);
    // Drops only the map's share; a download still holding the flag can go on reading it.
    flags_.erase(id);
}

// An id that is not running is ignored. The entry stays in the map until finish, so the id cannot
// be claimed again while the cancelled download is still winding down.
void DownloadState::cancel(const std::string &id) {
    std::lock_guard lock(mu_);
    if (auto it = flags_.find(id); it != flags_.end())
        it->second->store(true, std::memory_order_release);
}

void to_json(nlohmann::ordered_json &j, const ModelDownloadEvent &v) {
    j = nlohmann::ordered_json{{"id", v.id},
                               {"downloaded_mb", v.downloaded_mb},
                               {"total_mb", v.total_mb},
                               {"percent", v.percent},
                               {"stage", "downloading"}};
}

ModelDownloadEvent progress_event(const std::string &id, std::uint64_t downloaded,
                                  std::uint64_t total) {
    ModelDownloadEvent e{id, static_cast<double>(downloaded) / 1048576.0,
                         static_cast<double>(total) / 1048576.0, 0};
    // Guards against division by zero and an overflowing product; percent stays 0 in either case.
    // Integer division rounds down, so 2 of 3 bytes give 66.
    if (total > 0 && downloaded <= UINT64_MAX / 100)
        e.percent = static_cast<std::uint32_t>(downloaded * 100 / total);
    return e;
}

void download_model(App &app, DownloadState &state, std::string id) {
    const CatalogModel *row = find(id);
    if (!row)
        throw Error("Unknown model: " + id);
    // Two downloads of one id would write the same partial file.
    auto flag = state.try_start(id);
    if (!flag)
        throw Error("Download already in progress: " + id);
    // Frees the id on success and on exceptions alike. It is created only after the claim
    // succeeded, so a refused second call does not erase the entry of the download that is
    // running.
    struct Finish {
        DownloadState &s;
        std::string id;
        ~Finish() { s.finish(id); }
    } finish{state, id};
    download::ThrottledProgress progress([&](std::uint64_t d, std::uint64_t t) {
        // A failure to deliver an event is swallowed here, so it does not abort the transfer.
        try {
            app.events().emit("model-download", nlohmann::ordered_json(progress_event(id, d, t)));
        } catch (const std::exception &) {
        }
    });
    // The lambda refers to the one throttle object. A copy would hold back reports of its own, and
    // finish below would not see them.
    download::download_catalog_model(*row, flag,
                                     [&](std::uint64_t d, std::uint64_t t) { progress(d, t); });
    progress.finish();
}

void cancel_model_download(DownloadState &state, std::string id) { state.cancel(id); }

} // namespace lumora::model_catalog::commands
