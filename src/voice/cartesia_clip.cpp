/*
 * Decides whether a cached clip will do and otherwise cleans the text, has it spoken and stores
 * the WAV, turning every standard exception on the way into a failed result.
 */
#include "voice/cartesia_clip.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud/usage_reporter.hpp"
#include "voice/cartesia.hpp"
#include "voice/recording.hpp"
#include "voice/tts_preprocess.hpp"

namespace lumora::voice_chat {
namespace fs = std::filesystem;

CartesiaClip cartesia_synthesize_to_file(const std::string &credential, std::string_view voice_id,
                                         const std::string &clip_id, const std::string &text,
                                         const std::string &language, const CardTtsSpec &settings,
                                         bool force) {
    const fs::path dir = tts_cache_dir();
    try {
        // The same folder as the local voice's clips, and as private.
        paths::create_private_dirs(dir);
    } catch (const std::system_error &e) {
        return ClipFailed{fmt::format("TTS cache dir: {}", e.what())};
    }
    try {
        auto [must_make, path] = clip_cache_decision(dir, clip_id, text, settings);
        // A forced call renders again even when the clip is there. A hit still prunes the clips
        // that this one supersedes.
        if (!must_make && !force) {
            prune_superseded_clips(dir, clip_id, path);
            return ClipCached{utf8::lossy(path.string())};
        }
        std::string cleaned = tts_preprocess::prepare_for_tts(text);
        // Cleaning can remove everything; the last text that was not empty is used instead, here
        // and after normalizing.
        if (cleaned.empty())
            cleaned = text;
        auto [transcript, config] = cartesia::normalize(cleaned);
        if (transcript.empty())
            transcript = cleaned;
        const cartesia::CartesiaTts client(credential);
        const auto samples = client.synthesize(transcript, voice_id, language, config);
        // Reached only when synthesis succeeded, so a failed request leaves the older clips in
        // place.
        save_clip_wav(samples, cartesia::kSampleRate, path);
        prune_superseded_clips(dir, clip_id, path);
        return ClipSynthesized{utf8::lossy(path.string()), usage_reporter::char_count(transcript)};
    } catch (const std::exception &e) {
        return ClipFailed{e.what()};
    }
}

} // namespace lumora::voice_chat
