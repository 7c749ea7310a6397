#pragma once
// The subtitle commands and their helpers.
#include <string>
#include <string_view>

namespace lumora::commands::subtitles {

// The text of a subtitle file the learner picked, whatever its Unicode encoding.
std::string decode_subtitle_bytes(std::string_view bytes);

} // namespace lumora::commands::subtitles
