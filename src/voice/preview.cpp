/*
 * Speaks a sample of a chosen voice, through the cloud service or a local engine.
 * voice_tts_preview bounds the settings, picks the stop flag and selects the engine; the cloud
 * path synthesizes first and then plays through play_pcm, while the local engines speak inside one
 * blocking task. A cloud failure goes to the caller, but an Error from a local engine leads to a
 * fixed greeting spoken by say_speak.
 */
#include "voice/preview.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cloud/access_token_client.hpp"
#include "voice/cartesia.hpp"
#include "voice/playback.hpp"
#include "voice/speech.hpp"
#include "voice/tts_preprocess.hpp"

namespace lumora::voice_chat {
namespace {

// Falls back to the raw text when preparation leaves nothing, so the result is empty only for an
// empty input.
std::string prepared_text(const std::string &text) {
    std::string prepared = tts_preprocess::prepare_for_tts(text);
    return prepared.empty() ? text : prepared;
}

// Runs `work` on the blocking pool and waits: its Error passes through as the result; anything
// else it throws is a failed task, reported as `label` and its text.
template <typename F> void on_blocking_pool(const char *label, F &&work) {
    try {
        // Callers pass lambdas that capture locals by reference, which relies on this call not
        // returning before the work has ended.
        runtime::run_blocking(std::forward<F>(work));
    } catch (const Error &) {
        throw;
    } catch (const std::exception &e) {
        throw Error(fmt::format("{}{}", label, e.what()));
    }
}

} // namespace

void cartesia_speak_preview(const std::string &text, std::string_view voice_id,
                            const std::string &language, float volume, const Flag &abort,
                            const std::optional<std::string> &access_token, const PreviewIo &io) {
    // The proxy's token comes first; its failure is the answer (the key is not tried then).
    std::string credential;
    if (access_token_client::proxy_configured())
        credential = access_token_client::get_access_token(access_token);
    else if (auto key = cartesia::read_api_key())
        credential = *key;
    else
        throw Error(cartesia::auth_not_set_text());

    const std::string prepared = prepared_text(text);
    const cartesia::CartesiaTts client(std::move(credential));
    // The text and the options both come from normalize; if it leaves no text, the prepared text
    // is spoken with those options.
    auto [shaped, options] = cartesia::normalize(prepared);
    if (shaped.empty())
        shaped = prepared;
    // The preview's speed is not the cloud voice's: only the volume is carried over.
    if (std::abs(volume - 1.0f) > 0.01f)
        options.volume = volume;
    // The abort flag is not passed here, so a stop raised during synthesis takes effect once
    // play_pcm polls it.
    const auto samples = client.synthesize(shaped, voice_id, language, options);

    on_blocking_pool("Cartesia playback task: ",
                     [&] { play_pcm(samples, cartesia::kSampleRate, abort, io.device); });
    // Played, also when cut short: the vendor has done the work.
    if (const auto chars = usage_reporter::char_count(prepared); chars > 0 && io.meter)
        io.meter->record(
            {usage_reporter::Service::Cartesia, static_cast<double>(chars), 1, std::nullopt},
            access_token);
}

void voice_tts_preview(VoiceChatState &state, const PreviewRequest &request,
                       const std::string &language, const PreviewIo &io) {
    // Out-of-range settings are pulled in, not refused: speed 3 becomes 2, and volume 0 becomes
    // 0.1.
    const float speed = std::clamp(request.speed, 0.5f, 2.0f);
    const float volume = std::clamp(request.volume, 0.1f, 3.0f);
    const std::string_view voice_id = cartesia::resolve_voice_id(request.cartesia_voice_id);
    // A request that is not abortable keeps this private flag, which nothing raises. An abortable
    // one shares the state's flag, lowered first so that an earlier stop does not end it.
    Flag abort = make_flag();
    if (request.abortable) {
        state.preview_stop->store(false);
        abort = state.preview_stop;
    }

    if (request.tts_engine == "cartesia") {
        cartesia_speak_preview(request.text, voice_id, language, volume, abort,
                               request.access_token, io);
        return;
    }

    // Any engine name other than "cartesia" and "say" takes the tts_speak branch, which alone gets
    // the volume and the abort flag.
    const bool say = request.tts_engine == "say";
    std::string failure;
    try {
        runtime::run_blocking([&] {
            const std::string prepared = prepared_text(request.text);
            if (say)
                say_speak(prepared, request.voice_index, speed, io.device, language);
            else
                tts_speak(prepared, abort, request.voice_index, speed, volume, io.device);
        });
        return;
    } catch (const Error &e) {
        // Only an Error reaches the fallback below; other exceptions leave as "Preview task: " and
        // their text.
        failure = e.what();
    } catch (const std::exception &e) {
        throw Error(fmt::format("Preview task: {}", e.what()));
    }
    std::fprintf(stderr, "[voice_preview] TTS failed: %s\n", failure.c_str());
    // Speaks the greeting instead of the requested text and passes no language. If this fails too,
    // the caller gets the failure.
    on_blocking_pool("say task: ",
                     [&] { say_speak(kPreviewGreeting, request.voice_index, speed, io.device); });
}

} // namespace lumora::voice_chat
