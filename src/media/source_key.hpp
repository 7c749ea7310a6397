#pragma once
// Which media file a cache was made from. The files made from an item's media (the extracted WAV,
// the peak file, the pitch and spectrogram caches) carry the key of that file in their names: its
// path, size and modification time. An item relinked to another file, or a file replaced in
// place, is then never answered from the other file's cache; the next request builds its own and
// the caches of other files are removed.
#include <filesystem>
#include <string>
#include <string_view>

namespace lumora::source_key {

// 16 hexadecimal digits that change with the absolute path, the size and the modification time
// (to the nanosecond) of `media`. A file that cannot be examined gets a key of its path alone,
// which no cache is ever built under.
std::string of(const std::filesystem::path &media);

// "{stem}-{key}{extension}": keyed_name("waveform", key, ".pek").
std::string keyed_name(std::string_view stem, std::string_view key, std::string_view extension);

// Removes the files in `folder` named "{stem}...{extension}" other than `keep`: the caches of
// other files, and those of the old unkeyed names. Temporary files of builds still running end in
// ".tmp" or begin with "." and are left alone. Failures are ignored.
void remove_others(const std::filesystem::path &folder, std::string_view stem,
                   std::string_view extension, const std::filesystem::path &keep);

} // namespace lumora::source_key
