/*
 * Passes a subtitle file's raw bytes to the srt module for decoding.
 */
#include "commands/subtitles.hpp"

#include "srt.hpp"

namespace lumora::commands::subtitles {

std::string decode_subtitle_bytes(std::string_view bytes) {
    return srt::decode_bytes(bytes);
}

} // namespace lumora::commands::subtitles
