/*
 * Each function here hands one speech or FFmpeg call to runtime::run_blocking and passes its
 * result back. The lambdas capture their arguments by reference, which holds only because the
 * caller waits for the task to end before those arguments go away.
 */
#include "vocabulary/card_audio.hpp"

#include <atomic>
#include <memory>

#include "base/runtime.hpp"
#include "media/ffmpeg.hpp"
#include "voice_chat/speech.hpp"

namespace lumora::vocabulary::card_audio {

std::vector<float> capture_turn() {
    return runtime::run_blocking([] {
        voice_chat::RecordTurnOptions options;
        // Both flags are created here and no copy leaves the lambda except through the options, so
        // the turn has to end by silence or by the speech wait.
        options.stop = std::make_shared<std::atomic<bool>>(false);
        options.force_turn = std::make_shared<std::atomic<bool>>(false);
        options.end_silence_frames = kCaptureSilenceFrames;
        // Nothing else ends a turn nobody speaks into.
        options.speech_wait = std::chrono::seconds(30);
        return voice_chat::record_turn(options);
    });
}

void play_clip(const std::string &path) {
    runtime::run_blocking([&] { voice_chat::play_wav_file(path); });
}

std::string synthesize_example(const std::string &text, const std::string &clip_id,
                               const voice_chat::CardTtsSpec &settings) {
    return runtime::run_blocking(
        [&] { return voice_chat::synthesize_to_file_with(text, clip_id, settings, false); });
}

void convert_upload(const std::string &ffmpeg, const std::string &source,
                    const std::string &destination) {
    runtime::run_blocking([&] { ffmpeg::ffmpeg_to_wav(ffmpeg, source, destination); });
}

} // namespace lumora::vocabulary::card_audio
