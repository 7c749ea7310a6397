/*
 * Records one dictation and returns its text. Audio flows from the device callback through a
 * `ChunkRing` to the recording loop, which brings each chunk to 16 kHz and collects it; the
 * finished buffer then goes to the recognizer in the shared slot. A session ends early when
 * `voice_input_stop` stores its id in the token that the loop compares, and the `running` flag
 * admits one dictation at a time.
 */
#include "voice/voice_input/voice_input.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "voice/capture.hpp"
#include "voice/chunk_ring.hpp"
#include "voice/resample.hpp"

namespace lumora::voice_input {

namespace {

constexpr std::uint32_t kRate = 16000;

// Lowers the running flag however the dictation ends.
struct RunningClaim {
    // Make a claim only after winning the flag, since the destructor lowers it without asking who
    // raised it.
    std::atomic<bool> &flag;
    ~RunningClaim() { flag.store(false); }
};

void append_chunk(std::vector<float> &buffer, const std::vector<float> &chunk, std::uint32_t rate) {
    if (chunk.empty())
        return;
    if (rate == kRate) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        return;
    }
    const auto converted = voice_chat::resample_linear(chunk, rate, kRate);
    buffer.insert(buffer.end(), converted.begin(), converted.end());
}

} // namespace

// 0 is the stop token's starting value, so a session with that id could count as stopped before it
// began.
void validate_session_id(std::uint64_t session_id) {
    if (session_id == 0)
        throw Error(kInvalidSessionId);
}

std::vector<float> record_until_stop(const std::atomic<std::uint64_t> &stop_token,
                                     std::uint64_t session_id,
                                     const audio_input::DeviceProvider &device_provider) {
    auto device = device_provider ? device_provider() : nullptr;
    if (!device)
        throw Error(voice_chat::kNoInputDevice);
    audio_input::StreamConfig config;
    try {
        config = device->default_config();
    } catch (const std::exception &e) {
        throw Error(fmt::format("Input config: {}", e.what()));
    }
    // Shared with the callback, so the ring lives for as long as the callback does.
    auto ring = std::make_shared<voice_chat::ChunkRing>();
    const std::size_t channels = config.channels;
    audio_input::Callbacks callbacks;
    // The audio thread only averages each frame's channels and offers the chunk.
    callbacks.on_data = [ring, channels](const float *in, std::size_t frames) {
        std::vector<float> mono(frames);
        // Without channels the average below would divide by zero, so silence is offered.
        if (channels == 0) {
            std::fill(mono.begin(), mono.end(), 0.0f);
        } else {
            // Samples are interleaved, with frame f starting at `f * channels`; a stereo frame of
            // 0.2 and 0.6 gives 0.4.
            for (std::size_t f = 0; f < frames; ++f) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c)
                    sum += in[f * channels + c];
                mono[f] = sum / static_cast<float>(channels);
            }
        }
        ring->offer(std::move(mono));
    };
    callbacks.on_error = [](const std::string &text) {
        std::fprintf(stderr, "[voice-input] input stream error: %s\n", text.c_str());
    };
    std::unique_ptr<audio_input::InputStream> stream =
        audio_input::start_stream(*device, config, std::move(callbacks));

    std::vector<float> buffer;
    // The test is for equality, so a stop meant for another session is passed over, and one stored
    // before the loop starts keeps it from running at all.
    while (stop_token.load() != session_id && buffer.size() < kMaxRecordingSamples) {
        // The time limit lets the loop look at the token again even when the device delivers
        // nothing.
        auto chunk = ring->take_for(std::chrono::milliseconds(100));
        if (chunk)
            append_chunk(buffer, *chunk, config.sample_rate);
    }
    // What arrived before the end still counts.
    while (auto chunk = ring->take_for(std::chrono::milliseconds(0)))
        append_chunk(buffer, *chunk, config.sample_rate);
    stream.reset();
    return buffer;
}

std::string run_voice_input(VoiceInputState &state, stt::SttSlot &slot, std::uint64_t session_id,
                            const std::string &language,
                            const audio_input::DeviceProvider &device) {
    validate_session_id(session_id);
    // `exchange` tests and claims in one step, so of two simultaneous calls just one goes on. The
    // loser throws before `claim` exists and so leaves the winner's flag up.
    if (state.running->exchange(true))
        throw Error(kAlreadyRunning);
    RunningClaim claim{*state.running};

    std::vector<float> samples;
    {
        auto token = state.stop_token;
        try {
            samples = runtime::run_blocking(
                [&] { return record_until_stop(*token, session_id, device); });
        } catch (const Error &) {
            // Passed on unchanged; exceptions of other types get a prefix naming the step that
            // failed.
            throw;
        } catch (const std::exception &e) {
            throw Error(fmt::format("Recording task: {}", e.what()));
        }
    }
    if (samples.size() < kMinRecognisedSamples)
        return "";

    const std::string model_path = stt::find_whisper_model_for(language);
    auto backend = stt::SttBackend::cached_for(slot, model_path);
    if (!backend) {
        const auto program = stt::find_whisper_cli();
        try {
            backend =
                runtime::run_blocking([&] { return stt::SttBackend::create(model_path, program); });
        } catch (const Error &) {
            throw;
        } catch (const std::exception &e) {
            throw Error(fmt::format("STT init task: {}", e.what()));
        }
        // The lock covers just the assignment. This function does not hold it while creating the
        // recognizer or transcribing, so the slot's other users are not held up by it meanwhile.
        std::lock_guard lock(slot.mu);
        slot.backend = backend;
    }
    try {
        return runtime::run_blocking([&] { return backend->transcribe(samples, language); });
    } catch (const Error &) {
        throw;
    } catch (const std::exception &e) {
        throw Error(fmt::format("Transcribe task: {}", e.what()));
    }
}

// Does not wait for the recording, which sees the id at its next token check, about 100 ms later
// at most while no audio arrives.
void voice_input_stop(VoiceInputState &state, std::uint64_t session_id) {
    state.stop_token->store(session_id);
}

} // namespace lumora::voice_input
