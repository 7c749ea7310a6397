/*
 * Stores the card voice settings, decides how a card text is played and names the cached clips.
 * Settings are read back strictly, and whatever fails the checks gives way to the defaults as a
 * whole. A clip's name carries a hash of what shapes its sound, so changed settings lead to a new
 * file instead of a stale one. The cache decision checks that name on disk, and pruning recognises
 * older files by the same name pattern, so naming and pruning must change together.
 */
#include "voice/card_tts.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <dirent.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/paths.hpp"
#include "base/sha256.hpp"
#include "base/store_files.hpp"
#include "base/utf8.hpp"
#include "voice/cartesia.hpp"
#include "voice/playback.hpp"
#include "voice/recording.hpp"

namespace lumora::voice_chat {
namespace fs = std::filesystem;
namespace {

constexpr const char *kSpecFile = "card_tts.json";

// Missing or unreadable files count as empty, so a zero-byte leftover is never taken for a usable
// clip.
bool is_nonempty_file(const fs::path &p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return !ec && size > 0;
}

std::optional<CardTtsSpec> read_spec(const fs::path &file) {
    const auto stored = store_files::read_or_set_aside(file);
    if (!stored || !utf8::is_valid(*stored))
        return std::nullopt;
    const std::string &text = *stored;
    try {
        const auto j = json_strict::parse(text);
        if (!j.is_object())
            return std::nullopt;
        CardTtsSpec spec;
        // at() throws on a missing key and the catch below turns that into no settings, so these
        // three are required.
        const auto &engine = j.at("engine");
        const auto &voice = j.at("voice_index");
        const auto &speed = j.at("speed");
        // Only a non-negative integer passes for voice_index: -1 and 2.0 are both refused.
        if (!engine.is_string() || !voice.is_number_unsigned() || !speed.is_number())
            return std::nullopt;
        // Without this check the narrowing below would wrap, turning 4294967296 into voice 0.
        if (voice.get<std::uint64_t>() > UINT32_MAX)
            return std::nullopt;
        spec.engine = engine.get<std::string>();
        spec.voice_index = voice.get<std::uint32_t>();
        spec.speed = speed.get<float>();
        // Optional: an absent volume keeps the default 1.0, but a null one fails the number check
        // and rejects the whole file.
        if (auto it = j.find("volume"); it != j.end()) {
            if (!it->is_number())
                return std::nullopt;
            spec.volume = it->get<float>();
        }
        // Null is what card_tts_set_spec writes for no voice, so it reads the same as an absent
        // key.
        if (auto it = j.find("cartesia_voice_id"); it != j.end() && !it->is_null()) {
            if (!it->is_string())
                return std::nullopt;
            spec.cartesia_voice_id = it->get<std::string>();
        }
        return spec;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

CardTtsSpec CardTtsSpec::resolved(bool kokoro_available, bool say_allowed) const {
    CardTtsSpec out = *this;
    // Only the engine is replaced; voice, speed and volume carry over. "auto" without the local
    // voice becomes "say" if that is allowed.
    if (engine != "say" && engine != "cartesia" && engine != "kokoro")
        out.engine = kokoro_available ? "kokoro" : say_allowed ? "say" : "none";
    return out;
}

fs::path card_tts_spec_path() {
    const fs::path dir = voice_config_folder();
    try {
        paths::create_private_dirs(dir);
    } catch (const std::exception &) {
    }
    return dir / kSpecFile;
}

CardTtsSpec card_tts_spec() { return read_spec(card_tts_spec_path()).value_or(CardTtsSpec{}); }

void card_tts_set_spec(const std::string &engine, std::uint32_t voice_index, double speed,
                       std::optional<double> volume,
                       const std::optional<std::string> &cartesia_voice_id) {
    // Out-of-range values are adjusted, not refused: a speed of 3.0 is stored as 2.0. The engine
    // name is stored as given, since resolved() copes with unknown ones.
    const float s = std::clamp(static_cast<float>(speed), 0.5f, 2.0f);
    const float v = std::clamp(static_cast<float>(volume.value_or(1.0)), 0.1f, 3.0f);
    std::string text;
    try {
        nlohmann::ordered_json j;
        j["engine"] = engine;
        j["voice_index"] = voice_index;
        j["speed"] = cartesia::json_real(s);
        j["volume"] = cartesia::json_real(v);
        j["cartesia_voice_id"] =
            cartesia_voice_id ? nlohmann::ordered_json(*cartesia_voice_id) : nullptr;
        // Strict handling throws on text that is not valid UTF-8, so bad input fails here before
        // the stored file is touched.
        text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception &e) {
        throw Error(fmt::format("Card TTS encode: {}", e.what()));
    }
    // Under a temporary name, then renamed: a crash mid-write never leaves half a file.
    try {
        atomic_file::write_file(card_tts_spec_path(), text);
    } catch (const std::exception &e) {
        throw Error(fmt::format("Card TTS save: {}", e.what()));
    }
}

CardPlayPlan card_play_plan(const std::optional<std::string> &stored_clip,
                            const CardTtsSpec &settings, bool force) {
    // A clip that has vanished or is empty falls through to the engine instead of failing.
    if (stored_clip && !force && is_nonempty_file(*stored_clip))
        return PlayClip{*stored_clip};
    // Expects settings that went through resolved(): any engine name other than these two ends up
    // as PlayKokoro.
    if (settings.engine == "say")
        return PlaySay{};
    if (settings.engine == "cartesia")
        return PlayCartesia{};
    return PlayKokoro{};
}

fs::path tts_cache_dir() {
    const std::string home = paths::home_env();
    return (home.empty() ? fs::path() : fs::path(home)) / ".cache" / "lumora" / "tts";
}

std::string clip_file_name(std::string_view clip_id, std::string_view text,
                           const CardTtsSpec &settings) {
    std::string bytes;
    bytes.append(text);
    // The separators keep neighbouring fields apart: without them voice 1 at speed 11.00 and voice
    // 11 at speed 1.00 would both add "111.00".
    bytes.push_back('\0');
    bytes.append(settings.engine);
    bytes.push_back('\0');
    bytes.append(std::to_string(settings.voice_index));
    bytes.push_back('\0');
    // Fixed decimals give nearly equal speeds one clip: 1.001 and 1.0 both hash as "1.00".
    bytes.append(fmt::format("{:.2f}", settings.speed));
    bytes.push_back('\0');
    // Hashed whatever the engine, so picking another cloud voice also renames clips of the other
    // engines. Adding or reordering fields would change the names and leave existing clips unused.
    bytes.append(cartesia::resolve_voice_id(settings.cartesia_voice_id));
    const auto hash = sha256::hex(
        std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()), 8);
    return fmt::format("{}-{}.wav", clip_id, hash);
}

std::pair<bool, fs::path> clip_cache_decision(const fs::path &cache_dir, std::string_view clip_id,
                                              std::string_view text, const CardTtsSpec &settings) {
    fs::path path = cache_dir / clip_file_name(clip_id, text, settings);
    return {!is_nonempty_file(path), std::move(path)};
}

void prune_superseded_clips(const fs::path &cache_dir, std::string_view clip_id,
                            const fs::path &keep) {
    // Read with readdir: the names are checked before any path is built, which keeps a cache of
    // tens of thousands of clips cheap to scan.
    DIR *dir = ::opendir(cache_dir.c_str());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(clip_id))
            continue;
        const std::string_view rest = name.substr(clip_id.size());
        bool superseded = rest == ".wav";
        // 21 is the dash, 16 hex digits and ".wav". For id "c1", the file of "c1-ex0" leaves
        // "-ex0-" plus 20 characters, 25 in all, so it is kept; the digit check covers longer ids
        // whose remainder happens to be 21 long.
        if (!superseded && rest.size() == 21 && rest.front() == '-' && rest.ends_with(".wav"))
            superseded = std::all_of(rest.begin() + 1, rest.begin() + 17,
                                     [](char c) { return utf8::hex_digit_value(c) >= 0; });
        if (!superseded || !utf8::is_valid(name))
            continue;
        const fs::path p = cache_dir / name;
        // Paths are compared as written, not by file identity, so keep must be built from the same
        // cache_dir, as clip_cache_decision does.
        if (p == keep)
            continue;
        std::error_code ignored;
        fs::remove(p, ignored);
    }
    ::closedir(dir);
}

std::string example_clip_id(std::string_view card_id, std::uint32_t index) {
    return fmt::format("{}-ex{}", card_id, index);
}

// Returns at once; it does not wait for playback to end.
void stop_card_tts() { card_tts_abort()->store(true); }

} // namespace lumora::voice_chat
