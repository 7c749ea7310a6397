/*
 * Feeds scripted chunks to an input callback and draws buffers from an output callback, without a
 * sound card. Input streams share one read-only script and each delivers it from its own thread.
 * An output stream attaches itself to its FakeOutput in play() and detaches when destroyed;
 * buffers are drawn from the current stream under mu_, by pull or by the stream's pacer thread.
 * The clock is worked out from the number of buffers drawn. Output callbacks run with mu_ held, so
 * they must not call the FakeOutput methods that lock it.
 */
#include "platform/audio_fake.hpp"

#include <algorithm>
#include <thread>

namespace lumora::audio_fake {
namespace {

class ScriptedInputStream final : public audio_input::InputStream {
  public:
    ScriptedInputStream(std::shared_ptr<const InputScript> script, audio_input::Callbacks cb)
        : script_(std::move(script)), cb_(std::move(cb)) {}
    ~ScriptedInputStream() override {
        // The flag is set before the join, so the thread stops after the chunk and the pause it is
        // in. The stream must not be destroyed from its own callback, as the thread would then
        // join itself.
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // To be called once per stream: assigning over a running std::thread terminates the program.
    void play() override {
        thread_ = std::thread([this] {
            // A channel count of 0 is treated as 1, so the division into frames below holds.
            const std::size_t channels = std::max<std::size_t>(script_->config.channels, 1);
            for (std::size_t i = 0; i < script_->chunks.size() && !done_; ++i) {
                // With lose_before at 2, chunks 0 and 1 are delivered and then the error. A value
                // at or past the number of chunks never matches, so the script simply runs out.
                if (i == script_->lose_before) {
                    if (cb_.on_error)
                        cb_.on_error(kDeviceLost);
                    return;
                }
                const auto &chunk = script_->chunks[i];
                // Counts whole frames: 5 samples in 2 channels are announced as 2 frames.
                cb_.on_data(chunk.data(), chunk.size() / channels);
                std::this_thread::sleep_for(script_->interval);
            }
        });
    }

  private:
    std::shared_ptr<const InputScript> script_;
    audio_input::Callbacks cb_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class ScriptedInputDevice final : public audio_input::InputDevice {
  public:
    explicit ScriptedInputDevice(std::shared_ptr<const InputScript> s) : script_(std::move(s)) {}
    audio_input::StreamConfig default_config() override { return script_->config; }
    // The requested configuration is not used; the chunks go out in the shape the script gives.
    std::unique_ptr<audio_input::InputStream> build_stream(const audio_input::StreamConfig &,
                                                           audio_input::Callbacks cb) override {
        return std::make_unique<ScriptedInputStream>(script_, std::move(cb));
    }

  private:
    std::shared_ptr<const InputScript> script_;
};

} // namespace

audio_input::DeviceProvider input_device(InputScript script) {
    // One copy of the script serves every device the provider makes, and each stream plays it from
    // the first chunk.
    auto shared = std::make_shared<const InputScript>(std::move(script));
    return [shared]() -> std::unique_ptr<audio_input::InputDevice> {
        return std::make_unique<ScriptedInputDevice>(shared);
    };
}

// ---- output -------------------------------------------------------------------------------------

struct FakeOutput::Stream final : audio_output::OutputStream {
    Stream(std::shared_ptr<FakeOutput> owner, audio_output::Callbacks cb)
        : owner(std::move(owner)), cb(std::move(cb)) {}
    // The pacer is joined before detaching and without mu_ held, because it may be waiting for
    // that lock in pull_one_from. detach then takes the lock, so a pull from another thread has
    // ended before the callbacks are destroyed.
    ~Stream() override {
        done = true;
        if (pacer.joinable())
            pacer.join();
        owner->detach(this);
    }
    void play() override {
        // Attached before the pacer starts, since pull_one_from draws only from the current
        // stream.
        owner->attach(this);
        const double pace = owner->options().pace;
        if (pace <= 0)
            return;
        // Real time of one buffer divided by the pace: 480 frames at 48000 Hz last 10 ms, and a
        // pace of 4 makes that 2.5 ms.
        const auto period =
            std::chrono::duration<double>(static_cast<double>(owner->options().buffer_frames) /
                                          owner->options().config.sample_rate / pace);
        pacer = std::thread([this, period] {
            auto next = std::chrono::steady_clock::now();
            while (!done) {
                // Steps from the previous deadline, not from the present time, so late wake-ups do
                // not add up and a delayed pacer catches up.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
                if (!done)
                    owner->pull_one_from(this);
            }
        });
    }

    // Keeps the FakeOutput alive until the destructor has detached from it.
    std::shared_ptr<FakeOutput> owner;
    audio_output::Callbacks cb;
    std::atomic<bool> done{false};
    std::thread pacer;
};

namespace {
class FakeOutputDevice final : public audio_output::OutputDevice {
  public:
    explicit FakeOutputDevice(std::shared_ptr<FakeOutput> o) : out_(std::move(o)) {}
    audio_output::StreamConfig default_config() override { return out_->options().config; }
    std::unique_ptr<audio_output::OutputStream> build_stream(const audio_output::StreamConfig &,
                                                             audio_output::Callbacks cb) override {
        return std::make_unique<FakeOutput::Stream>(out_, std::move(cb));
    }

  private:
    std::shared_ptr<FakeOutput> out_;
};
} // namespace

std::shared_ptr<FakeOutput> FakeOutput::make(OutputOptions options) {
    // The constructor is private, which rules out make_shared. Shared ownership is required
    // because provider() calls shared_from_this().
    return std::shared_ptr<FakeOutput>(new FakeOutput(options));
}

audio_output::DeviceProvider FakeOutput::provider() {
    auto self = shared_from_this();
    return [self]() -> std::unique_ptr<audio_output::OutputDevice> {
        return std::make_unique<FakeOutputDevice>(self);
    };
}

// The newest stream takes the place of an earlier one, and a loss is forgotten, so a player can
// open a new stream after lose().
void FakeOutput::attach(Stream *s) {
    {
        std::lock_guard lock(mu_);
        current_ = s;
        ++opened_;
        lost_ = false;
    }
    cv_.notify_all();
}

void FakeOutput::detach(Stream *s) {
    std::lock_guard lock(mu_);
    // An older stream that goes after a newer one has attached must leave the newer one in place.
    if (current_ == s)
        current_ = nullptr;
}

// The caller must hold mu_. Answers false, with the clock unmoved, when no stream is attached or
// the device is lost.
bool FakeOutput::pull_locked() {
    if (!current_ || lost_)
        return false;
    const std::size_t channels = std::max<std::size_t>(options_.config.channels, 1);
    const std::size_t frames = options_.buffer_frames;
    // Cleared for each buffer, so whatever the callback leaves unwritten counts as silence and not
    // as the previous buffer's samples.
    scratch_.assign(frames * channels, 0.0f);
    current_->cb.on_data(scratch_.data(), frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const float first = scratch_[f * channels];
        if (options_.keep_played)
            played_.push_back(first);
        // Once one frame differs, agree_ stays false for the life of the object, across later
        // streams too. With one channel the loop does not run.
        for (std::size_t c = 1; c < channels; ++c)
            agree_ = agree_ && scratch_[f * channels + c] == first;
    }
    ++pulled_;
    return true;
}

bool FakeOutput::pull_one_from(Stream *s) {
    bool ok = false;
    {
        std::lock_guard lock(mu_);
        // The pacer of a replaced stream gets false here and draws nothing from its successor.
        ok = current_ == s && pull_locked();
    }
    cv_.notify_all();
    return ok;
}

// Holds the lock for the whole run, so no loss or change of stream can fall between two of its
// buffers.
std::size_t FakeOutput::pull(std::size_t n) {
    std::size_t done = 0;
    {
        std::lock_guard lock(mu_);
        while (done < n && pull_locked())
            ++done;
    }
    cv_.notify_all();
    return done;
}

double FakeOutput::clock_seconds() const {
    std::lock_guard lock(mu_);
    // The count runs on across streams: 100 buffers of 480 frames at 48000 Hz make 1.0 second.
    return static_cast<double>(pulled_ * options_.buffer_frames) / options_.config.sample_rate;
}

std::vector<float> FakeOutput::played() const {
    std::lock_guard lock(mu_);
    return played_;
}

bool FakeOutput::channels_agree() const {
    std::lock_guard lock(mu_);
    return agree_;
}

std::size_t FakeOutput::streams_opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

bool FakeOutput::playing() const {
    std::lock_guard lock(mu_);
    // Stays true after lose(), until the stream itself is destroyed.
    return current_ != nullptr;
}

bool FakeOutput::wait_playing(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return current_ != nullptr; });
}

bool FakeOutput::wait_clock(double seconds, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Repeats the sum of clock_seconds() because calling it here would lock mu_ a second time.
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<double>(pulled_ * options_.buffer_frames) /
                   options_.config.sample_rate >=
               seconds;
    });
}

void FakeOutput::lose() {
    // Under the lock, so the stream cannot go while it hears of it.
    std::lock_guard lock(mu_);
    lost_ = true;
    // Runs with mu_ held, so a handler that destroys the stream here would block in detach.
    if (current_ && current_->cb.on_error)
        current_->cb.on_error(kDeviceLost);
}

} // namespace lumora::audio_fake
