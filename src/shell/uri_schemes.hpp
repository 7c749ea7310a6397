#pragma once
// The decisions behind the "localvideo" and "speakerimg" schemes and the in-process media server:
// which file a request names, whether it may be served, which bytes go out and with which headers.
// Plain functions without GTK, so each decision can be checked on its own; the hosts only move
// the answer onto their transport.
//
// Admission is narrower than "anything below the application-data folder": that folder also holds
// the database, its backups and the settings files, none of which a page may read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::uri_schemes {

inline constexpr const char *kLocalVideoScheme = "localvideo";
inline constexpr const char *kSpeakerImageScheme = "speakerimg";

// Open-ended and range-less requests get at most this many bytes.
inline constexpr std::uint64_t kOpenEndedWindow = 2'097'152;
// Bodies are read and handed on in pieces of this size, never whole.
inline constexpr std::size_t kReadChunk = 64 * 1024;

// Folders below the application-data folder whose files a page may load.
// Folders below the application data that hold media the library or cards point at; "samples"
// holds the copy of the bundled sample video.
inline constexpr std::string_view kMediaFolders[] = {"recordings", "card_media", "sentence_mines",
                                                     "speaker_images", "samples"};
inline constexpr std::string_view kSpeakerImageFolder = "speaker_images";

inline constexpr const char *kNotFound = "Not Found";
inline constexpr const char *kForbidden = "Forbidden";
inline constexpr const char *kFailedToOpen = "Failed to open file";
inline constexpr const char *kFailedToRead = "Failed to read file";
inline constexpr const char *kRangeNotSatisfiable = "Range Not Satisfiable";

// The URI path ("/" and percent escapes) as a file path: one leading "/" dropped, escapes decoded
// ("+" stays "+"); none for an empty rest, a broken escape or bytes that are not UTF-8.
std::optional<std::string> decode_scheme_path(std::string_view uri_path);

// The inverse used to build URLs: every byte outside [A-Za-z0-9._~-] escaped, "/" included.
std::string encode_path_segment(std::string_view path);

// The text after the last "." of the file name, lower-cased; empty for none or non-UTF-8.
std::string extension_of(const std::filesystem::path &p);
std::string_view media_content_type(std::string_view ext);
std::string_view image_content_type(std::string_view ext);

// Component-wise prefix test on canonical paths: /a/b lies under /a, /a/bc not under /a/b.
bool lies_under(const std::filesystem::path &path, const std::filesystem::path &folder);
// Absolute, links and "."/".." resolved; none when the file does not exist.
std::optional<std::filesystem::path> canonical_of(const std::filesystem::path &p);

// ---- range planning ------------------------------------------------------------------------

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
};

// Either the bytes to send, or none: the request cannot be satisfied (416).
struct RangePlan {
    std::optional<ByteRange> range;
    bool satisfiable() const { return range.has_value(); }
};

// The selection for a file of `size` bytes. Several ranges, and any selection whose first byte
// lies after its last, are unsatisfiable; an empty file selects byte 0 (which reading then lacks).
// `window` caps open-ended and range-less selections; 0 leaves them to the end of the file.
RangePlan plan_range(std::optional<std::string_view> header, std::uint64_t size,
                     std::uint64_t window = kOpenEndedWindow);

// "bytes F-T/S"; for an unsatisfiable request "bytes */S".
std::string content_range(const std::optional<ByteRange> &range, std::uint64_t size);

// ---- admission -----------------------------------------------------------------------------

// Whether the library knows a canonical path (the videos table).
using KnownMedia = std::function<bool(const std::filesystem::path &)>;

// Canonical folders, each absent when it cannot be resolved.
struct Folders {
    std::optional<std::filesystem::path> app_data;
    std::optional<std::filesystem::path> cache;
    std::optional<std::filesystem::path> user_config;
    // The folders of the running program, from the paths module, made canonical.
    static Folders current();
};

enum class Admission { Admitted, Forbidden };

// The program's own files: anything below the application-data folder outside its media folders
// (database, -wal/-shm, backups, keys, settings), and anything below the per-user configuration
// folder.
bool is_program_file(const std::filesystem::path &canonical, const Folders &folders);

// Media: the media folders below the application-data folder, then library files. The program's
// own files are refused even when the library names them.
Admission admit_media(const std::filesystem::path &canonical, const Folders &folders,
                      const KnownMedia &known);
// Speaker images: the speaker-images folder, then the application cache folder.
Admission admit_speaker_image(const std::filesystem::path &canonical, const Folders &folders);

// ---- answers -------------------------------------------------------------------------------

// A window of one file, opened and checked before any header goes out; the rest is pulled in
// pieces. The first piece is read at open, so a file that cannot be read becomes an error answer
// instead of a truncated body.
class FileWindow {
  public:
    enum class OpenError { None, Open, Read };
    static std::unique_ptr<FileWindow> open(const std::filesystem::path &p, ByteRange range,
                                            OpenError &error);
    ~FileWindow();
    FileWindow(const FileWindow &) = delete;
    FileWindow &operator=(const FileWindow &) = delete;

    // Copies up to out.size() bytes of the window; 0 at its end. Throws std::system_error when
    // the file fails or ends early.
    std::size_t read(std::span<char> out);
    std::uint64_t remaining() const { return remaining_; }

  private:
    FileWindow() = default;
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_ = 0;
    std::vector<char> first_;
    std::size_t first_pos_ = 0;
};

struct Response {
    int status = 200;
    std::string reason;
    // In the order sent. Error answers carry none.
    std::vector<std::pair<std::string, std::string>> headers;
    // Error answers: a short plain text.
    std::string text;
    // Successful answers: the bytes to stream, exactly body_length of them.
    std::unique_ptr<FileWindow> body;
    std::uint64_t body_length = 0;
};

std::string_view reason_phrase(int status);

// One "localvideo" request: the URI path and the "range" header, if any. The media server passes
// a window of 0: its player reads a response to the end and does not ask again for the rest.
Response serve_media(std::string_view uri_path, std::optional<std::string_view> range_header,
                     const Folders &folders, const KnownMedia &known,
                     std::uint64_t window = kOpenEndedWindow);
// One "speakerimg" request.
Response serve_speaker_image(std::string_view uri_path, const Folders &folders);

} // namespace lumora::uri_schemes
