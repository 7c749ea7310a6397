/*
 * Keeps byte answers in memory under random paths and serves them in pieces. hold moves an answer
 * into a GBytes and files it in held_; piece looks the path up, cuts the requested range and
 * returns a view. The entry leaves held_ with the piece that reaches the final byte.
 */
#include "host/gtk/byte_replies.hpp"

#include <algorithm>

#include "shell/uri_schemes.hpp"

namespace lumora::host::gtk {

std::string ByteReplies::hold(std::vector<std::uint8_t> &&bytes) {
    auto *owned = new std::vector<std::uint8_t>(std::move(bytes));
    BytesRef ref(g_bytes_new_with_free_func(
                     owned->data(), owned->size(),
                     [](gpointer p) { delete static_cast<std::vector<std::uint8_t> *>(p); }, owned),
                 g_bytes_unref);
    // Unguessable, so only the document it was handed to finds it.
    gchar *token = g_uuid_string_random();
    std::string path = std::string(kByteReplyPath) + token;
    g_free(token);
    held_.insert_or_assign(path, std::move(ref));
    return path;
}

BytePiece ByteReplies::piece(std::string_view path, std::optional<std::string_view> range) {
    BytePiece out;
    auto it = held_.find(std::string(path));
    if (it == held_.end())
        return out;
    GBytes *whole = it->second.get();
    const std::uint64_t size = g_bytes_get_size(whole);
    const auto plan = uri_schemes::plan_range(range, size, kByteReplyPiece);
    if (!plan.satisfiable() || plan.range->last >= size) {
        out.status = 416;
        return out;
    }
    auto selected = *plan.range;
    // For a 10 MiB answer, a request starting at 0 ends at byte 4194303 at the latest.
    selected.last = std::min(selected.last, selected.first + kByteReplyPiece - 1);
    out.status = 206;
    out.content_range = uri_schemes::content_range(selected, size);
    // The view keeps its own reference to the storage, so erasing the entry below frees nothing
    // still being sent.
    out.bytes.reset(g_bytes_new_from_bytes(whole, selected.first, selected.length()));
    if (selected.last + 1 == size)
        held_.erase(it);
    return out;
}

} // namespace lumora::host::gtk
