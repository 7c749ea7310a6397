/*
 * Reports which speech engines can be used here and keeps the chosen local voice as a decimal
 * index in a small text file. The report looks for espeak-ng, the model files and the cloud key
 * again on each call and keeps no result in memory. Saving and loading both limit the index to the
 * pack found at that moment, so a pack that shrank between the two still gives a valid index.
 */
#include "voice/tts_settings.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/store_files.hpp"
#include "base/utf8.hpp"
#include "voice/cartesia.hpp"
#include "voice/kokoro/kokoro.hpp"
#include "voice/recording.hpp"
#include "voice/speech.hpp"

namespace lumora::voice_chat {
namespace fs = std::filesystem;
namespace {

// The number of voices in the local pack; none without a model.
std::optional<std::size_t> local_voice_count() {
    const auto files = kokoro::find_kokoro_model();
    if (!files)
        return std::nullopt;
    return kokoro::voice_count_of(files->voices);
}

// Accepts blanks around the number and one leading plus: `+7` with a line break gives 7. An empty
// text, `-1`, `3a` and 4294967296, which does not fit 32 bits, all give nullopt.
std::optional<std::uint32_t> read_index(const fs::path &file) {
    const auto stored = store_files::read_or_set_aside(file);
    if (!stored)
        return std::nullopt;
    const std::string &text = *stored;
    std::string_view digits = utf8::trim(text);
    // `std::from_chars` does not take a plus sign, so it is removed by hand.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // `all_of` is true for an empty range, so emptiness needs its own test.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

nlohmann::ordered_json indexed_voices(auto const &table) {
    auto list = nlohmann::ordered_json::array();
    std::uint32_t index = 0;
    for (const auto &v : table)
        list.push_back({{"id", v.id}, {"index", index++}, {"label", v.label}});
    return list;
}

} // namespace

// The order carries meaning: a position here is the index the report gives out, so moving an entry
// would show a saved number under another name.
const LocalVoice kLocalVoices[11] = {
    {"af_heart", "Heart (American F)"},      {"af_bella", "Bella (American F)"},
    {"af_nicole", "Nicole (American F)"},    {"af_sarah", "Sarah (American F)"},
    {"af_sky", "Sky (American F)"},          {"am_adam", "Adam (American M)"},
    {"am_michael", "Michael (American M)"},  {"bf_emma", "Emma (British F)"},
    {"bf_isabella", "Isabella (British F)"}, {"bm_george", "George (British M)"},
    {"bm_lewis", "Lewis (British M)"},
};

nlohmann::ordered_json voice_tts_check() {
    const bool espeak = kokoro::find_espeak().has_value();
    const auto files = kokoro::find_kokoro_model();
    const bool model = files.has_value();
    const bool pack = model && files->voices.has_value();
    const std::size_t count = model ? kokoro::voice_count_of(files->voices) : 0;
    const bool has_key = cartesia::read_api_key().has_value();
    // A missing voice pack does not clear this flag; it empties the list of local voices instead.
    const bool kokoro = model && espeak;

    auto cloud = nlohmann::ordered_json::array();
    for (const auto &v : cartesia::kVoices)
        cloud.push_back({{"id", std::string(v.id)}, {"label", std::string(v.name)}});
    const auto say_voices = indexed_voices(kSystemVoices);
    const auto local_voices =
        model && pack ? indexed_voices(kLocalVoices) : nlohmann::ordered_json::array();

    auto models = nlohmann::ordered_json::array();
    models.push_back({{"id", "kokoro"},
                      {"label", "Kokoro-82M (ONNX)"},
                      {"available", kokoro},
                      {"hint", kokoro ? "" : "~/models/kokoro-v1.0.onnx + espeak-ng 필요"}});
    // The system voice is espeak-ng here, so it is there only with espeak-ng.
    models.push_back({{"id", "say"},
                      {"label", "espeak-ng (내장)"},
                      {"available", espeak},
                      {"hint", espeak ? "" : "espeak-ng 필요 (apt install espeak-ng)"}});
    // Listed as available even without a key; the hint and `cartesiaHasKey` tell that one is still
    // needed.
    models.push_back({{"id", "cartesia"},
                      {"label", "Pro Voice (Cloud)"},
                      {"available", true},
                      {"hint", has_key ? "" : "Settings에서 API Key 입력 필요"}});

    // `ordered_json` keeps insertion order, so the alphabetical order rests on the order of these
    // lines; put a new key in its place.
    nlohmann::ordered_json report;
    report["cartesiaHasKey"] = has_key;
    report["cartesiaVoices"] = std::move(cloud);
    report["espeak"] = espeak;
    report["kokoro"] = kokoro;
    report["kokoroModel"] = model;
    // Copied, not moved, because `voices` below may need the same list again.
    report["kokoroVoices"] = local_voices;
    report["say"] = espeak;
    report["sayVoices"] = say_voices;
    report["ttsModels"] = std::move(models);
    report["voiceCount"] = kokoro ? count : std::size(kSystemVoices);
    report["voices"] = kokoro ? local_voices : say_voices;
    return report;
}

fs::path selected_voice_path() {
    const fs::path dir = voice_config_folder();
    // Readers can do without the folder, since a missing index counts as 0. A write that fails for
    // want of it is reported by `set_active_voice`.
    try {
        paths::create_private_dirs(dir);
    } catch (const std::exception &) {
    }
    return dir / "selected_voice.txt";
}

std::uint32_t get_active_voice() {
    const auto stored = read_index(selected_voice_path()).value_or(0);
    const auto count = local_voice_count().value_or(0);
    // Also keeps `count - 1` from wrapping around at zero.
    if (count == 0)
        return 0;
    // A stored 9 with a pack of five voices gives 4. The file is not rewritten, so 9 counts again
    // once a larger pack is back.
    return static_cast<std::uint32_t>(std::min<std::size_t>(count - 1, stored));
}

void set_active_voice(std::uint32_t voice_index) {
    const auto count = local_voice_count().value_or(0);
    // With eleven voices, index 20 is stored as 10.
    const std::uint32_t stored =
        count == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(count - 1, voice_index));
    // Under a temporary name, then renamed: a crash mid-write never leaves half a file.
    try {
        atomic_file::write_file(selected_voice_path(), std::to_string(stored));
    } catch (const std::exception &e) {
        throw Error(fmt::format("Save voice: {}", e.what()));
    }
}

} // namespace lumora::voice_chat
