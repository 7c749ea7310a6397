/*
 * Turns finished samples, WAV files and streamed replies into sound on an output device.
 * play_wav_file_gain decodes a file to floats and hands them to play_pcm, which renders them from
 * the device's callback while the calling thread waits. Those two sides share a Clip, whose
 * atomics carry progress and completion. Replies take another path: a thread runs play_reply,
 * which is given a ReplyUi for its events, and the samples it returns are resampled to 16 kHz,
 * faded and appended to the tracks.
 */
#include "voice/playback.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <sndfile.h>

#include "base/error.hpp"
#include "voice/resample.hpp"
#include "voice/speech.hpp"

namespace lumora::voice_chat {
namespace {

void output_error_line(const std::string &text) {
    std::fprintf(stderr, "[voice] audio output stream error: %s\n", text.c_str());
}

// What the clip player's callback shares with its owner: read-only samples and two atomics.
struct Clip {
    // Filled before the stream is built and not changed afterwards, so the callback can read it
    // without a lock.
    std::vector<float> samples;
    // Next sample to render; it keeps counting past the end while silence is written.
    std::atomic<std::size_t> position{0};
    // Raised on the first frame past the last sample, so an empty clip is done at its first frame.
    std::atomic<bool> done{false};
    std::size_t channels = 1;
};

} // namespace

void play_pcm(const std::vector<float> &samples, std::uint32_t rate, const Flag &stop,
              const audio_output::DeviceProvider &device) {
    // An empty provider is treated like a missing device.
    auto out = device ? device() : nullptr;
    if (!out)
        throw Error(audio_output::kNoOutputDevice);
    audio_output::StreamConfig config;
    try {
        config = out->default_config();
    } catch (const std::exception &e) {
        throw Error(fmt::format("Output config: {}", e.what()));
    }
    auto clip = std::make_shared<Clip>();
    // The callback moves on one sample per device frame, so the samples must already be at the
    // device's rate.
    clip->samples = config.sample_rate != rate && !samples.empty()
                        ? resample_linear(samples, rate, config.sample_rate)
                        : samples;
    clip->channels = std::max<std::uint16_t>(config.channels, 1);
    audio_output::Callbacks cb;
    // No lock and no allocation: the position is taken frame by frame.
    cb.on_data = [clip](float *o, std::size_t frames) {
        const std::size_t end = clip->samples.size();
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t at = clip->position.fetch_add(1);
            float v = 0.0f;
            if (at < end)
                v = clip->samples[at];
            else
                clip->done.store(true);
            // Interleaved output: with 2 channels, frame 3 fills o[6] and o[7] with the same
            // value.
            for (std::size_t c = 0; c < clip->channels; ++c)
                o[f * clip->channels + c] = v;
        }
    };
    cb.on_error = output_error_line;
    std::unique_ptr<audio_output::OutputStream> stream;
    try {
        stream = out->build_stream(config, std::move(cb));
    } catch (const std::exception &e) {
        throw Error(fmt::format("Build output stream: {}", e.what()));
    }
    try {
        stream->play();
    } catch (const std::exception &e) {
        throw Error(fmt::format("Start playback: {}", e.what()));
    }
    // Returning destroys the stream, so this wait keeps it alive until the clip is done or a stop
    // is seen at the next 10 ms poll. A null `stop` means the clip plays to its end.
    while (!clip->done.load() && !(stop && stop->load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void apply_fade(std::vector<float> &samples, std::uint32_t rate) {
    const std::size_t len = samples.size();
    // Capped at half the length so the two ramps cannot overlap. At 16000 Hz n is 80 and the gains
    // run from 0/80 to 79/80; three samples give n = 1, which zeroes just the ends; one sample
    // gives 0 and is left alone.
    const std::size_t n = std::min(len / 2, static_cast<std::size_t>(rate * 0.005));
    if (n == 0)
        return;
    for (std::size_t i = 0; i < n; ++i) {
        const float g = static_cast<float>(i) / static_cast<float>(n);
        samples[i] *= g;
        samples[len - 1 - i] *= g;
    }
}

Flag card_tts_abort() {
    static const Flag flag = make_flag();
    return flag;
}

namespace {

// Closes the handle on every way out of the decoder, its throws included.
struct SndFile {
    SNDFILE *f = nullptr;
    ~SndFile() {
        if (f)
            sf_close(f);
    }
};

} // namespace

void play_wav_file_gain(const std::string &path, float gain,
                        const audio_output::DeviceProvider &device) {
    SF_INFO info{};
    SndFile file;
    file.f = sf_open(path.c_str(), SFM_READ, &info);
    // There is no handle to ask after a failed open, so the library's global error supplies the
    // text.
    if (!file.f)
        throw Error(fmt::format("WAV open: {}", sf_strerror(nullptr)));
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    // Counted in single samples rather than frames, as the sf_read calls below expect.
    const auto total = static_cast<std::size_t>(info.frames) * std::max(info.channels, 1);
    std::vector<float> samples(total);
    // libsndfile scales 8-bit data to the 16-bit range when reading shorts, so one divisor serves
    // all three formats: 16384 becomes 0.5 and -32768 becomes -1.
    if (subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8) {
        std::vector<short> raw(total);
        const auto got = sf_read_short(file.f, raw.data(), static_cast<sf_count_t>(total));
        if (got != static_cast<sf_count_t>(total))
            throw Error(fmt::format("WAV decode: {}", sf_strerror(file.f)));
        for (std::size_t i = 0; i < total; ++i)
            samples[i] = static_cast<float>(raw[i]) / 32768.0f;
    } else if (subtype == SF_FORMAT_FLOAT) {
        const auto got = sf_read_float(file.f, samples.data(), static_cast<sf_count_t>(total));
        if (got != static_cast<sf_count_t>(total))
            throw Error(fmt::format("WAV decode: {}", sf_strerror(file.f)));
    } else {
        throw Error("WAV decode: unsupported sample format");
    }
    // A gain of 1.005 counts as 1, and the samples then pass unscaled and unclamped.
    if (std::fabs(gain - 1.0f) > 0.01f)
        for (float &s : samples)
            s = std::clamp(s * gain, -1.0f, 1.0f);
    // A stop asked for before this clip must not cut it short.
    const Flag stop = card_tts_abort();
    stop->store(false);
    play_pcm(samples, static_cast<std::uint32_t>(info.samplerate), stop, device);
}

void play_wav_file(const std::string &path) {
    if (const auto *s = speech_stand_ins(); s && s->play)
        return s->play(path);
    play_wav_file_gain(path, 1.0f);
}

// ---- reply playback
// ------------------------------------------------------------------------------

void ReplyUi::started() {
    if (clock_)
        clock_->first_audio();
    emit(app_, "speaking", std::nullopt, std::nullopt);
}

void ReplyUi::level(float value) {
    nlohmann::ordered_json payload;
    payload["side"] = "ai";
    // Six times the level, capped at 1: 0.1 is sent as 0.6, 0.2 as 1.
    payload["envelope"] = nlohmann::ordered_json::array({std::min(value * 6.0f, 1.0f)});
    payload["windowMs"] = 50;
    // A failed event is dropped, so a meter update cannot break off the playback that reports it.
    try {
        app_.events().emit(kLevelEvent, payload);
    } catch (const std::exception &) {
    }
}

nlohmann::ordered_json resting_ai_level() {
    nlohmann::ordered_json payload;
    payload["side"] = "ai";
    payload["envelope"] = nlohmann::ordered_json::array();
    payload["windowMs"] = 50;
    return payload;
}

std::thread spawn_reply_playback(voice_speaker::ReplyReceiver chunks, std::uint32_t rate, Flag stop,
                                 App &app, std::shared_ptr<TurnClock> clock,
                                 const VoiceChatState &state, audio_output::DeviceProvider device) {
    // `app` is captured by reference and must outlive the thread, while `state` is copied and the
    // rest is moved in or copied.
    return std::thread([chunks = std::move(chunks), rate, stop = std::move(stop), &app,
                        clock = std::move(clock), state, device = std::move(device)]() mutable {
        ReplyUi ui(app, clock);
        std::vector<float> record;
        // An exception leaving a thread's function would end the process, so a failed reply is
        // logged and its cleared record keeps it out of the tracks.
        try {
            record = voice_speaker::play_reply(chunks, rate, stop, ui, device);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "[voice] playback: %s\n", e.what());
            record.clear();
        }
        try {
            app.events().emit(kLevelEvent, resting_ai_level());
        } catch (const std::exception &) {
        }
        if (record.empty())
            return;
        auto at16k = resample_linear(record, rate, 16000);
        if (at16k.size() >= 2)
            apply_fade(at16k, 16000);
        append_to_tracks(state, TrackSide::Ai, at16k);
    });
}

} // namespace lumora::voice_chat
