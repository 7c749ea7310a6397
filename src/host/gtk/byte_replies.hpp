#pragma once
// Byte answers on their way to the page. Sent inside the JSON envelope, a byte answer was copied
// five times over (base64 text, JavaScript strings, their messages); now it is held here, without
// a copy, and the page fetches it from its own scheme in pieces. Each piece is a view of the
// answer's own storage, and the next is asked for only once the last has arrived, so WebKit never
// queues more than a piece. The answer is freed once its last piece has been handed on.
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glib.h>

namespace lumora::host::gtk {

// Where the page fetches held answers, below its own origin.
inline constexpr std::string_view kByteReplyPath = "/.byte-reply/";
// The most one request is given.
inline constexpr std::uint64_t kByteReplyPiece = 4 << 20;

using BytesRef = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>;

// One piece of a held answer: 206 with a view of its bytes, 404 when nothing is held at the path,
// 416 when the range selects nothing.
struct BytePiece {
    int status = 404;
    BytesRef bytes{nullptr, g_bytes_unref};
    std::string content_range; // of a 206
};

class ByteReplies {
  public:
    // Holds `bytes` (not empty); returns the path below the page's origin they are fetched from.
    std::string hold(std::vector<std::uint8_t> &&bytes);
    // The piece the "Range" header selects, cut to kByteReplyPiece bytes; the answer is let go
    // with its last piece.
    BytePiece piece(std::string_view path, std::optional<std::string_view> range);
    // Lets every answer go: the document that would fetch them has gone.
    void clear() { held_.clear(); }
    std::size_t size() const { return held_.size(); }

  private:
    std::unordered_map<std::string, BytesRef> held_;
};

} // namespace lumora::host::gtk
