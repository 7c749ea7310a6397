/*
 * Turns a URI path, and for media a Range header, into an answer built from a local file.
 * `serve_media` decodes the path, makes it canonical, asks for admission, measures the file, plans
 * the range and opens a window on it; a step that fails ends the request with its own status.
 * `serve_speaker_image` takes the same first steps with its own folders and selects the whole
 * file. Admission compares path components only, so the canonical form must be made first. The
 * `FileWindow` in the answer owns the descriptor and is read later by whoever writes the body.
 */
#include "shell/uri_schemes.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include "base/paths.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace lumora::uri_schemes {
namespace fs = std::filesystem;

namespace {

// An unsigned 64-bit decimal: digits only, at most one leading "+".
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests whether v * 10 + d would fit without computing it. "18446744073709551615" is the
        // largest number accepted; with a final 6 the result is none.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Keeps an open range without a window from wrapping round: start 100 plus the maximum stays at
// the maximum, which `plan_range` then cuts to the last byte.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A header that fails here is treated as absent, not as an error. The unit is matched
// case-sensitively, so "Bytes=5-" is ignored.
bool usable_header(std::string_view h) {
    if (h.empty())
        return false;
    for (unsigned char c : h)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    return h.size() >= 6 && h.substr(0, 6) == "bytes=";
}

// A folder that cannot be found or resolved becomes none, and admission then simply has no such
// folder to match.
std::optional<fs::path> canonical_folder(const std::function<fs::path()> &folder) {
    try {
        return canonical_of(folder());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

Response error_response(int status, const char *text) {
    Response r;
    r.status = status;
    r.reason = std::string(reason_phrase(status));
    r.text = text;
    return r;
}

} // namespace

std::optional<std::string> decode_scheme_path(std::string_view uri_path) {
    // Exactly one slash is dropped, the one that belongs to the URL: "/%2Fv%2Fa.mp4" gives
    // "/v/a.mp4". Both callers answer 404 when the result is none.
    if (!uri_path.empty() && uri_path.front() == '/')
        uri_path.remove_prefix(1);
    if (uri_path.empty())
        return std::nullopt;
    auto out = percent::decode_exact(uri_path);
    if (!out || !utf8::is_valid(*out))
        return std::nullopt;
    return out;
}

std::string encode_path_segment(std::string_view path) { return percent::encode(path); }

std::string extension_of(const fs::path &p) {
    const std::string name = p.filename().native();
    auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension: ".mp4" gives nothing, while
    // "a.tar.GZ" gives "gz".
    if (dot == std::string::npos || dot == 0)
        return {};
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || !utf8::is_valid(ext))
        return {};
    // GLib expects valid UTF-8 here, which is why it was checked above. The returned string is
    // newly allocated and is freed once copied.
    gchar *lower = g_utf8_strdown(ext.data(), static_cast<gssize>(ext.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

// Expects the form `extension_of` returns, lower case and without the dot; an empty or unlisted
// extension gets the generic type.
std::string_view media_content_type(std::string_view ext) {
    struct Entry {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Entry kTypes[] = {
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mkv", "video/x-matroska"},
        {"mka", "video/x-matroska"},
        {"webm", "video/webm"},
        {"mov", "video/quicktime"},
        {"avi", "video/x-msvideo"},
        {"divx", "video/x-msvideo"},
        {"wmv", "video/x-ms-wmv"},
        {"asf", "video/x-ms-wmv"},
        {"flv", "video/x-flv"},
        {"ts", "video/mp2t"},
        {"mts", "video/mp2t"},
        {"m2ts", "video/mp2t"},
        {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"},
        {"vob", "video/mpeg"},
        {"ogv", "video/ogg"},
        {"3gp", "video/3gpp"},
        {"3g2", "video/3gpp2"},
        {"rmvb", "application/vnd.rn-realmedia-vbr"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"aac", "audio/mp4"},
        {"wav", "audio/wav"},
        {"aiff", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"flac", "audio/flac"},
        {"wma", "audio/x-ms-wma"},
        {"ape", "audio/x-ape"},
        {"ac3", "audio/ac3"},
        {"dts", "audio/vnd.dts"},
        {"wv", "audio/x-wavpack"},
    };
    for (const auto &e : kTypes)
        if (e.ext == ext)
            return e.type;
    return "application/octet-stream";
}

std::string_view image_content_type(std::string_view ext) {
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "png")
        return "image/png";
    if (ext == "gif")
        return "image/gif";
    if (ext == "webp")
        return "image/webp";
    return "application/octet-stream";
}

// Compares whole components, so "/data/media2" is not under "/data/media", as a text prefix would
// claim. A folder lies under itself. Links and ".." are not resolved here, so both arguments must
// already be canonical.
bool lies_under(const fs::path &path, const fs::path &folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // A trailing separator shows up as an empty last component of the folder.
        if (f->empty() && std::next(f) == folder.end())
            return true;
        if (p == path.end() || *p != *f)
            return false;
    }
    return true;
}

std::optional<fs::path> canonical_of(const fs::path &p) {
    if (p.empty())
        return std::nullopt;
    // Resolving fails for a path that does not exist, so a result also means that the file was
    // there at that moment.
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec)
        return std::nullopt;
    return c;
}

// ---- range planning ------------------------------------------------------------------------

RangePlan plan_range(std::optional<std::string_view> header, std::uint64_t size,
                     std::uint64_t window) {
    // Without the special case an empty file would wrap round to the largest number. With it, a
    // request without a header selects byte 0, which `serve_media` then refuses.
    const std::uint64_t last_existing = size == 0 ? 0 : size - 1;
    // The span is the distance from first to last byte, one less than the window: a window of 1000
    // starting at 500 ends at 1499. A window of 0 sets no limit.
    const std::uint64_t span = window == 0 ? std::numeric_limits<std::uint64_t>::max() : window - 1;
    auto select = [&](std::uint64_t first, std::uint64_t last) -> RangePlan {
        // An empty plan means the range cannot be satisfied: for 1000 bytes, "bytes=1000-" gives
        // first 1000 and last 999.
        if (first > last)
            return {};
        return {ByteRange{first, last}};
    };
    if (!header || !usable_header(*header))
        return select(0, std::min(last_existing, span));

    std::string_view spec = header->substr(6);
    // Several ranges would need a multipart answer; reading from the first start to the end of the
    // file instead could mean gigabytes for one request.
    if (spec.find(',') != std::string_view::npos)
        return {};

    // Defaults for a spec without a dash, so "bytes=500" is read like "bytes=0-".
    std::string_view start_text = "0";
    std::string_view end_text;
    if (auto dash = spec.find('-'); dash != std::string_view::npos) {
        start_text = spec.substr(0, dash);
        end_text = spec.substr(dash + 1);
    }

    // A suffix counts from the end and ignores the window: "-500" of 2000 bytes gives 1500 to
    // 1999. One longer than the file selects all of it. "-0" or an unreadable number makes first
    // equal to the size, which a non-empty file cannot satisfy.
    if (start_text.empty()) {
        std::uint64_t n = parse_number(end_text).value_or(0);
        std::uint64_t first = n > size ? 0 : size - n;
        return select(first, last_existing);
    }
    std::uint64_t first = parse_number(start_text).value_or(0);
    // Only an open range is held to the window: for 2000 bytes and a window of 1000, "500-" gives
    // 500 to 1499.
    if (end_text.empty())
        return select(first, std::min(last_existing, saturating_add(first, span)));
    // A stated end is cut to the file but not to the window: "500-5000" of 2000 bytes gives 500 to
    // 1999. An end before the start, as in "500-400", cannot be satisfied.
    if (auto end = parse_number(end_text))
        return select(first, std::min(last_existing, *end));
    // An end that is not a number counts as the end of the file.
    return select(first, last_existing);
}

// Both bounds are inclusive, so the first 500 of 2000 bytes read "bytes 0-499/2000". The form with
// a star goes with a 416 and tells the client the real size.
std::string content_range(const std::optional<ByteRange> &range, std::uint64_t size) {
    if (!range)
        return fmt::format("bytes */{}", size);
    return fmt::format("bytes {}-{}/{}", range->first, range->last, size);
}

// ---- admission -----------------------------------------------------------------------------

Folders Folders::current() {
    Folders f;
    f.app_data = canonical_folder(paths::app_data_dir);
    f.cache = canonical_folder(paths::cache_dir);
    f.user_config = canonical_folder(paths::user_config_dir);
    return f;
}

// All of the application data folder counts as the program's own except the folders in
// `kMediaFolders`, so a new kind of file stored there is refused until its folder is listed.
bool is_program_file(const fs::path &canonical, const Folders &folders) {
    if (folders.app_data && lies_under(canonical, *folders.app_data)) {
        for (auto name : kMediaFolders) {
            auto folder = canonical_of(*folders.app_data / name);
            if (folder && lies_under(canonical, *folder))
                return false;
        }
        // The database, its companions and backups, keys and settings live here.
        return true;
    }
    return folders.user_config && lies_under(canonical, *folders.user_config);
}

Admission admit_media(const fs::path &canonical, const Folders &folders, const KnownMedia &known) {
    // Must stay first, so that `known` cannot admit a database or a settings file. It also lets
    // the next test admit anything left under the data folder.
    if (is_program_file(canonical, folders))
        return Admission::Forbidden;
    if (folders.app_data && lies_under(canonical, *folders.app_data))
        return Admission::Admitted; // one of the media folders
    // Files elsewhere depend on this callback; an empty one admits none of them.
    if (known && known(canonical))
        return Admission::Admitted;
    return Admission::Forbidden;
}

// There is no `known` callback here: only the image folder and the cache are admitted, and a
// folder that could not be resolved admits nothing.
Admission admit_speaker_image(const fs::path &canonical, const Folders &folders) {
    if (folders.app_data) {
        auto folder = canonical_of(*folders.app_data / kSpeakerImageFolder);
        if (folder && lies_under(canonical, *folder))
            return Admission::Admitted;
    }
    if (folders.cache && lies_under(canonical, *folders.cache))
        return Admission::Admitted;
    return Admission::Forbidden;
}

// ---- file windows --------------------------------------------------------------------------

std::unique_ptr<FileWindow> FileWindow::open(const fs::path &p, ByteRange range, OpenError &error) {
    // The first piece is read during opening, so that an unreadable file can still be answered
    // with an error status before any header is sent. When that read fails, destroying `w` closes
    // the descriptor.
    std::unique_ptr<FileWindow> w(new FileWindow());
    w->fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (w->fd_ < 0) {
        error = OpenError::Open;
        return nullptr;
    }
    w->offset_ = range.first;
    w->remaining_ = range.length();
    w->first_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, w->remaining_)));
    std::size_t got = 0;
    // `pread` may return less than asked, so it is repeated until the piece is full. Zero means
    // the file ends before the selection does and is reported as a read error.
    while (got < w->first_.size()) {
        ssize_t n = ::pread(w->fd_, w->first_.data() + got, w->first_.size() - got,
                            static_cast<off_t>(w->offset_ + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = OpenError::Read;
            return nullptr;
        }
        got += static_cast<std::size_t>(n);
    }
    error = OpenError::None;
    return w;
}

FileWindow::~FileWindow() {
    // Negative when opening failed, since the window is destroyed on that path too.
    if (fd_ >= 0)
        ::close(fd_);
}

// Gives out the piece read by `open` first, then reads on from the file. A call may return fewer
// bytes than asked, and 0 means the selection is used up or `out` is empty.
std::size_t FileWindow::read(std::span<char> out) {
    if (remaining_ == 0 || out.empty())
        return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    // A call served from the buffer is not topped up from the file: with 10 bytes left there, a
    // request for 100 returns 10. Offset and remainder advance here as well, so the first `pread`
    // continues right after the buffer.
    if (first_pos_ < first_.size()) {
        std::size_t n = std::min(want, first_.size() - first_pos_);
        std::copy_n(first_.data() + first_pos_, n, out.data());
        first_pos_ += n;
        offset_ += n;
        remaining_ -= n;
        return n;
    }
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "read");
        // The file has shrunk since its length was announced. Returning 0 would look like a normal
        // end, so this throws.
        if (n == 0)
            throw std::system_error(std::make_error_code(std::errc::io_error),
                                    "file ended before the selected range");
        offset_ += static_cast<std::uint64_t>(n);
        remaining_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

// ---- answers -------------------------------------------------------------------------------

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "";
    }
}

Response serve_media(std::string_view uri_path, std::optional<std::string_view> range_header,
                     const Folders &folders, const KnownMedia &known, std::uint64_t window) {
    auto decoded = decode_scheme_path(uri_path);
    if (!decoded)
        return error_response(404, kNotFound);
    // Resolved before admission, so a link is judged by its target. A path that does not exist
    // gives 404, an existing one that is not admitted 403.
    auto canonical = canonical_of(fs::path(*decoded));
    if (!canonical)
        return error_response(404, kNotFound);
    if (admit_media(*canonical, folders, known) != Admission::Admitted)
        return error_response(403, kForbidden);

    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0)
        return error_response(404, kNotFound);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string content_type(media_content_type(extension_of(*canonical)));

    RangePlan plan = plan_range(range_header, size, window);
    if (!plan.satisfiable()) {
        Response r = error_response(416, kRangeNotSatisfiable);
        r.headers = {{"Content-Range", content_range(std::nullopt, size)}};
        return r;
    }
    const ByteRange range = *plan.range;
    // The selection reaches past the end (an empty file selects byte 0): nothing to read there.
    if (range.last >= size)
        return error_response(500, kFailedToRead);

    FileWindow::OpenError err = FileWindow::OpenError::None;
    auto body = FileWindow::open(*canonical, range, err);
    if (err == FileWindow::OpenError::Open)
        return error_response(500, kFailedToOpen);
    if (err == FileWindow::OpenError::Read)
        return error_response(500, kFailedToRead);

    Response r;
    // Used even without a Range header; with no window, a file of 2000 bytes is then answered as
    // "bytes 0-1999/2000".
    r.status = 206;
    r.reason = std::string(reason_phrase(206));
    r.headers = {
        {"Content-Type", content_type},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", std::to_string(range.length())},
        {"Content-Range", content_range(range, size)},
    };
    r.body = std::move(body);
    // Kept apart from the window, whose own remainder falls as the body is read.
    r.body_length = range.length();
    return r;
}

Response serve_speaker_image(std::string_view uri_path, const Folders &folders) {
    auto decoded = decode_scheme_path(uri_path);
    if (!decoded)
        return error_response(404, kNotFound);
    auto canonical = canonical_of(fs::path(*decoded));
    if (!canonical)
        return error_response(404, kNotFound);
    if (admit_speaker_image(*canonical, folders) != Admission::Admitted)
        return error_response(403, kForbidden);

    struct stat st {};
    // A folder can pass admission, so anything but a regular file is turned away here.
    if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return error_response(404, kNotFound);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Response r;
    r.status = 200;
    r.reason = std::string(reason_phrase(200));
    r.headers = {
        {"Content-Type", std::string(image_content_type(extension_of(*canonical)))},
        {"Cache-Control", "public, max-age=3600"},
    };
    // For an empty file `size - 1` would wrap round, so no window is opened and the answer is a
    // 200 without a body.
    if (size > 0) {
        FileWindow::OpenError err = FileWindow::OpenError::None;
        r.body = FileWindow::open(*canonical, ByteRange{0, size - 1}, err);
        // Failing to open and failing to read both end in 404 here, unlike in `serve_media`, which
        // answers 500.
        if (!r.body)
            return error_response(404, kNotFound);
        r.body_length = size;
    }
    return r;
}

} // namespace lumora::uri_schemes
