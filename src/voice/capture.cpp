/*
 * Gathers one spoken turn as 16 kHz mono samples. Audio arrives from the input device through a
 * chunk ring, or from the shared hands-free buffer, and is cut into fixed frames that pass one by
 * one through the frame feed to the turn detector. The feed also offers each frame's loudness to a
 * bounded level queue, which a separate meter thread drains into events. Both recording loops run
 * on the caller's thread and end by returning the trimmed turn or by throwing. The level queue and
 * the hands-free buffer are shared between threads and guarded by their own mutexes.
 */
#include "voice/capture.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/error.hpp"
#include "voice/chunk_ring.hpp"
#include "voice/resample.hpp"

namespace lumora::voice_chat {

float frame_level(const std::vector<float> &frame) {
    if (frame.empty())
        return 0.0f;
    // Summed in double so that many small squares keep their precision; the early return above
    // avoids dividing by zero.
    double sum = 0.0;
    for (float s : frame)
        sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

void push_preroll(std::deque<std::vector<float>> &preroll, std::vector<float> frame) {
    if (preroll.size() >= kPrerollFrames)
        preroll.pop_front();
    preroll.push_back(std::move(frame));
}

// Two thresholds give hysteresis: a level from 0.004 up to but not including 0.008 is neither
// speech nor silence. The frame's level is taken first because the branches may move the frame
// away.
PushOutcome TurnDetector::push(std::vector<float> frame) {
    ++frames_seen;
    const float level = frame_level(frame);
    PushOutcome outcome = PushOutcome::Continue;
    auto append = [&](std::vector<float> &f) { samples.insert(samples.end(), f.begin(), f.end()); };
    if (level >= kSpeechLevel) {
        ++speech_run;
        silence_run = 0;
        // Five loud frames in a row start the turn: the first four already sit in the pre-roll
        // with one older frame, so samples begins with those five plus the current frame, 6 * 480
        // = 2880 samples.
        if (!started && speech_run >= kStartFrames) {
            started = true;
            for (auto &f : preroll)
                append(f);
            preroll.clear();
            append(frame);
            outcome = PushOutcome::SpeechStarted;
        } else if (started) {
            append(frame);
        } else {
            push_preroll(preroll, std::move(frame));
        }
    } else if (level < kSilenceLevel) {
        if (!started) {
            push_preroll(preroll, std::move(frame));
            speech_run = 0;
        } else {
            ++silence_run;
            append(frame);
            if (silence_run >= end_silence_frames)
                return PushOutcome::TurnComplete;
            // Reached only while the turn goes on; silence_run keeps counting until a louder frame
            // resets it.
            speech_run = 0;
        }
    } else {
        // Before speech, an in-between frame neither advances nor clears speech_run, so it does
        // not break up a soft onset. Once started, it counts as sound and restarts the silence
        // count.
        if (!started) {
            push_preroll(preroll, std::move(frame));
        } else {
            silence_run = 0;
            append(frame);
        }
    }
    // The cap counts frames heard before speech too, but needs samples, so pure silence never
    // completes a turn here.
    if (frames_seen >= kMaxFrames && !samples.empty())
        return PushOutcome::TurnComplete;
    return outcome;
}

std::vector<float> TurnDetector::finish() && {
    if (samples.empty())
        throw Error(kNoSpeech);
    // With 50 trailing silent frames, 50 - 7 = 43 are cut, or 43 * 480 = 20640 samples. A turn
    // ended early with 7 or fewer loses nothing.
    const std::size_t cut =
        static_cast<std::size_t>(silence_run > kKeptSilence ? silence_run - kKeptSilence : 0) *
        kFrameSamples;
    samples.resize(samples.size() > cut ? samples.size() - cut : 0);
    return std::move(samples);
}

// ---- level channel
// -------------------------------------------------------------------------------

class LevelChannel {
  public:
    std::mutex mu;
    std::condition_variable cv;
    std::deque<float> values;
    // Changed only under mu; zero means no further value can come, though queued ones are still
    // delivered.
    std::size_t senders = 0;
};

LevelSender::LevelSender(std::shared_ptr<LevelChannel> ch) : ch_(std::move(ch)) {
    std::lock_guard lock(ch_->mu);
    ++ch_->senders;
}
// Delegates so that each copy is counted. Declaring it also rules out an implicit move, so a
// sender passed on with std::move is copied and ch_ is never null in the destructor.
LevelSender::LevelSender(const LevelSender &other) : LevelSender(other.ch_) {}
LevelSender::~LevelSender() {
    {
        std::lock_guard lock(ch_->mu);
        --ch_->senders;
    }
    ch_->cv.notify_all();
}
void LevelSender::offer(float value) const {
    {
        std::lock_guard lock(ch_->mu);
        // Dropping the newest level keeps the capture loop from waiting on a slow meter.
        if (ch_->values.size() >= kLevelQueue)
            return;
        ch_->values.push_back(value);
    }
    ch_->cv.notify_one();
}

LevelReceiver::Got LevelReceiver::recv_for(std::chrono::milliseconds wait, float &value) {
    std::unique_lock lock(ch_->mu);
    ch_->cv.wait_for(lock, wait, [&] { return !ch_->values.empty() || ch_->senders == 0; });
    // Checked before the sender count, so values left by departed senders are handed out before
    // Closed.
    if (!ch_->values.empty()) {
        value = ch_->values.front();
        ch_->values.pop_front();
        return Got::Value;
    }
    return ch_->senders == 0 ? Got::Closed : Got::Nothing;
}

std::pair<LevelSender, LevelReceiver> make_level_channel() {
    auto ch = std::make_shared<LevelChannel>();
    return {LevelSender(ch), LevelReceiver(ch)};
}

// The thread holds app by reference, so app must outlive it. It ends only when every LevelSender
// is destroyed, including one held in RecordTurnOptions; joining while the caller still holds one
// would block forever.
std::thread spawn_user_level_meter(App &app, LevelReceiver levels) {
    return std::thread([&app, levels = std::move(levels)]() mutable {
        float v = 0.0f;
        for (;;) {
            const auto got = levels.recv_for(std::chrono::milliseconds(200), v);
            if (got == LevelReceiver::Got::Closed)
                return;
            if (got == LevelReceiver::Got::Nothing)
                continue;
            nlohmann::ordered_json payload;
            payload["level"] = v;
            payload["side"] = "user";
            // An exception leaving the thread function would terminate the process, so a failed
            // event is dropped and the meter goes on.
            try {
                app.events().emit(kLevelEvent, payload);
            } catch (const std::exception &) {
            }
        }
    });
}

// ---- capture
// ---------------------------------------------------------------------------------------

namespace {

// Frames of the turn so far: levels to the meter, the speech-started notice, the detector.
class FrameFeed {
  public:
    // Keeps a reference to the options, which must outlive the feed.
    explicit FrameFeed(const RecordTurnOptions &o) : o_(o), detector_(o.end_silence_frames) {}

    // True when the turn is complete.
    bool feed(const std::vector<float> &at16k) {
        pending_.insert(pending_.end(), at16k.begin(), at16k.end());
        std::size_t at = 0;
        bool complete = false;
        // Chunks need not match frame size: 1000 samples give two frames and leave 40 in pending_
        // for the next call. Frames after the one that completes the turn are not examined.
        while (!complete && pending_.size() - at >= kFrameSamples) {
            std::vector<float> frame(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                                     pending_.begin() +
                                         static_cast<std::ptrdiff_t>(at + kFrameSamples));
            at += kFrameSamples;
            complete = push(std::move(frame));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        return complete;
    }
    bool push(std::vector<float> frame) {
        // Scaled for display only: a level of 0.05 shows as 0.4, and 0.125 or more as the full
        // 1.0. The detector gets the unscaled frame.
        if (o_.level)
            o_.level->offer(std::min(frame_level(frame) * 8.0f, 1.0f));
        switch (detector_.push(std::move(frame))) {
        case PushOutcome::SpeechStarted:
            if (o_.speech_started && !notified_) {
                notified_ = true;
                o_.speech_started();
            }
            return false;
        case PushOutcome::TurnComplete:
            return true;
        case PushOutcome::Continue:
            return false;
        }
        return false;
    }
    std::vector<float> finish() { return std::move(detector_).finish(); }
    // The optional wait before speech has run out.
    bool gave_up(std::chrono::steady_clock::time_point began) const {
        // Can hold only before speech starts, when samples is empty, so the finish() that follows
        // throws kNoSpeech.
        return o_.speech_wait && !detector_.started &&
               std::chrono::steady_clock::now() - began >= *o_.speech_wait;
    }

  private:
    const RecordTurnOptions &o_;
    TurnDetector detector_;
    std::vector<float> pending_;
    bool notified_ = false;
};

bool raised(const Flag &f) { return f && f->load(); }
// Reads and lowers the flag in one atomic step, so one request ends one turn and a request raised
// meanwhile is not lost. An unset flag counts as lowered.
bool take(const Flag &f) { return f && f->exchange(false); }

std::vector<float> mono_of(const float *in, std::size_t frames, std::size_t channels) {
    std::vector<float> mono(frames);
    if (channels <= 1) {
        std::copy(in, in + frames, mono.begin());
        return mono;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum += in[i * channels + c];
        mono[i] = sum / static_cast<float>(channels);
    }
    return mono;
}

} // namespace

std::vector<float> record_turn(const RecordTurnOptions &options) {
    auto device = options.device ? options.device() : nullptr;
    if (!device)
        throw Error(kNoInputDevice);
    audio_input::StreamConfig config;
    try {
        config = device->default_config();
    } catch (const std::exception &e) {
        throw Error(fmt::format("Input config: {}", e.what()));
    }
    // Shared with the callback, so the ring lives as long as the stream can still deliver chunks.
    auto ring = std::make_shared<ChunkRing>();
    const std::size_t channels = std::max<std::uint16_t>(config.channels, 1);
    audio_input::Callbacks callbacks;
    // The audio thread only averages the channels and offers the chunk.
    callbacks.on_data = [ring, channels](const float *in, std::size_t frames) {
        ring->offer(mono_of(in, frames, channels));
    };
    callbacks.on_error = [](const std::string &text) {
        std::fprintf(stderr, "[voice] audio input stream error: %s\n", text.c_str());
    };
    std::unique_ptr<audio_input::InputStream> stream =
        audio_input::start_stream(*device, config, std::move(callbacks));

    FrameFeed feed(options);
    // Taken after the stream has started, so time spent opening the device does not use up
    // speech_wait.
    const auto began = std::chrono::steady_clock::now();
    if (raised(options.stop))
        throw Error(kAborted);
    for (;;) {
        // Checked on every pass, with or without audio. Forcing a turn before speech has started
        // ends in kNoSpeech.
        if (take(options.force_turn) || feed.gave_up(began))
            return feed.finish();
        auto chunk = ring->take_for(std::chrono::milliseconds(100));
        if (!chunk) {
            if (raised(options.stop))
                throw Error(kAborted);
            continue;
        }
        // The detector's frame length and limits assume 16 kHz, so conversion must come before
        // feeding.
        if (config.sample_rate != 16000 && !chunk->empty())
            *chunk = resample_linear(*chunk, config.sample_rate, 16000);
        // Completion is tested before stop, so a chunk that finishes the turn returns it even if
        // stop was raised meanwhile.
        if (feed.feed(*chunk))
            return feed.finish();
        if (raised(options.stop))
            throw Error(kAborted);
    }
}

std::vector<float> record_turn_hfp(const RecordTurnOptions &options, SharedHfp &hfp) {
    {
        std::lock_guard lock(hfp.mu);
        hfp.buffer.samples.clear();
    }
    FrameFeed feed(options);
    const auto began = std::chrono::steady_clock::now();
    while (!raised(options.stop)) {
        if (take(options.force_turn) || feed.gave_up(began))
            return feed.finish();
        std::vector<float> frame;
        {
            // The lock covers only the copy, so the detector and the speech_started callback run
            // without holding up whoever fills the buffer. Fewer than 480 samples stay queued for
            // a later pass.
            std::lock_guard lock(hfp.mu);
            auto &q = hfp.buffer.samples;
            if (q.size() >= kFrameSamples) {
                frame.assign(q.begin(), q.begin() + kFrameSamples);
                q.erase(q.begin(), q.begin() + kFrameSamples);
            }
        }
        if (frame.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (feed.push(std::move(frame)))
            return feed.finish();
    }
    throw Error(kAborted);
}

} // namespace lumora::voice_chat
