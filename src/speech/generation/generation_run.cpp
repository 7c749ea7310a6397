// The whisper-cli run: start, watch the SRT output, wait or cancel.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/app.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "platform/launcher_entry.hpp"
#include "speech/generation/generation.hpp"
#include "speech/generation/whisper_events.hpp"

namespace lumora::commands::generation {
namespace fs = std::filesystem;

namespace {

// Runs the whisper program to its end or to a cancellation, showing its progress meanwhile.
// run_whisper_once starts the child on the blocking pool and waits for it there, while an
// SrtWatcher thread rereads the growing SRT file every 150 ms, emits new text lines as events and
// turns the latest cue's end time into a progress fraction. The watcher is stopped and joined
// before the result or the cancellation leaves the task. The shown percentage is process-wide
// state behind its own mutex, since the watcher thread sets it and others may read it.
constexpr auto kWatchInterval = std::chrono::milliseconds(150);
// Twice the watch interval, so an ordinary pass normally fits in before the watcher is stopped.
constexpr auto kFinalGrace = std::chrono::milliseconds(300);

std::mutex g_dock_mu;
std::optional<int> g_dock;

// Starts the program in a group of its own with both outputs discarded. Throws Error("whisper
// failed to start: {}").
std::unique_ptr<process::Child> spawn_whisper(const std::string &program,
                                              const std::vector<std::string> &args) {
    using process::Stdio;
    try {
        return process::Child::spawn(program, args,
                                     {.out = Stdio::null, .err = Stdio::null, .own_group = true});
    } catch (const std::system_error &e) {
        throw Error("whisper failed to start: " + e.code().message());
    }
}

// The watcher of the growing SRT file. Stopping wakes it at once for its last pass.
class SrtWatcher {
  public:
    SrtWatcher(App &app, fs::path srt, std::optional<double> duration)
        : app_(app), srt_(std::move(srt)), duration_(duration) {
        // Started in the constructor's body, when the mutex, the condition variable and stop_
        // already exist, since the thread uses them at once.
        thread_ = std::thread([this] { run(); });
    }
    ~SrtWatcher() { stop(); }
    void stop() {
        {
            // stop_ is set under the mutex so that the change cannot slip in between the watcher's
            // test of it and its going to sleep, which would lose the wake-up.
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        // Once joined the thread is no longer joinable, so a second stop(), such as the
        // destructor's, does nothing here.
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void run() {
        std::uint64_t offset = 0;
        for (;;) {
            bool last_pass;
            {
                std::lock_guard lock(mu_);
                // Read before the pass, not after: a stop that arrives during a pass leads to one
                // more full pass, so text written up to the stop is still read.
                last_pass = stop_;
            }
            pass(offset);
            if (last_pass)
                return;
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, kWatchInterval, [&] { return stop_; });
        }
    }

    void pass(std::uint64_t &offset) {
        // The program may not have created the file yet; the offset then stays as it is and the
        // next pass tries again.
        std::ifstream in(srt_, std::ios::binary);
        if (!in)
            return;
        in.seekg(static_cast<std::streamoff>(offset));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Bytes that end inside a character are left for the next pass.
        if (text.empty() || !utf8::is_valid(text))
            return;
        // Moves on only once the bytes are accepted. With offset 120 and 45 valid new bytes it
        // becomes 165; if the last character is cut, it stays 120 and the whole piece is read
        // again.
        offset += text.size();
        std::optional<double> last_timing;
        for (std::string_view line : utf8::lines(text)) {
            std::string_view t = utf8::trim(line);
            if (auto end = parse_srt_end_secs(t)) {
                last_timing = end;
                continue;
            }
            if (t.empty() || is_cue_counter(t))
                continue;
            // An exception that left this thread would end the whole program, so a failed event is
            // dropped.
            try {
                nlohmann::ordered_json payload = WhisperLine{kLinePrefix + std::string(t)};
                app_.events().emit(kWhisperLineEvent, payload);
            } catch (const std::exception &) {
            }
        }
        // One update per pass, from the last timing line read. A cue ending at 45 s in a 180 s
        // recording gives 0.25; with no duration, or one of 0, the bar is not moved.
        if (last_timing && duration_ && *duration_ > 0)
            set_dock_progress(app_, true, *last_timing / *duration_);
    }

    App &app_;
    fs::path srt_;
    std::optional<double> duration_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace

bool is_cue_counter(std::string_view line) {
    // from_chars takes no leading "+", so it is removed by hand.
    if (!line.empty() && line.front() == '+')
        line.remove_prefix(1);
    if (line.empty())
        return false;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // The whole line must be the number: "12" and "+7" pass, while "12 men" stops early and
    // 4294967296 is out of range.
    return ec == std::errc() && end == line.data() + line.size();
}

std::vector<std::string> build_whisper_args(const std::string &model, const std::string &wav,
                                            const std::string &output_base,
                                            std::optional<std::uint64_t> offset_ms,
                                            const std::string &language) {
    // whisper_display_options recognises these exact spellings, so a flag changed here has to be
    // changed there too.
    std::vector<std::string> a{"-m",
                               model,
                               "-f",
                               wav,
                               "-t",
                               "8",
                               "--beam-size",
                               "2",
                               "--best-of",
                               "2",
                               "--language",
                               language,
                               "--suppress-nst"};
    if (offset_ms) {
        a.push_back("-ot");
        a.push_back(std::to_string(*offset_ms));
    }
    a.push_back("-osrt");
    // "-of" takes the path without its extension, so the SRT path handed to run_whisper_once must
    // be this base plus ".srt".
    a.push_back("-of");
    a.push_back(output_base);
    return a;
}

std::optional<process::ExitStatus> wait_or_cancel(process::Child &child, const CancelFlag &cancel) {
    process::Limits limits;
    // Without a cancel flag no stop test is set, and the wait ends only with the program or an
    // error.
    if (cancel)
        limits.stop = [&cancel] { return cancel->load(std::memory_order_acquire); };
    try {
        return child.wait(limits);
    } catch (const process::Stopped &) {
        return std::nullopt;
    } catch (const std::system_error &e) {
        // A program we can no longer watch is not left running.
        child.kill_and_reap();
        throw Error("whisper wait error: " + e.code().message());
    }
}

process::ExitStatus run_whisper_once(std::optional<double> duration, App &app,
                                     const std::string &program,
                                     const std::vector<std::string> &args, const fs::path &srt_path,
                                     const CancelFlag &cancel) {
    // Capturing by reference is sound because run_blocking hands back the task's result, so the
    // caller's arguments outlive the task.
    auto task = [&]() -> process::ExitStatus {
        auto child = spawn_whisper(program, args);
        std::optional<process::ExitStatus> status;
        {
            // The inner block ends the watcher first: its destructor makes the last pass and
            // joins, so no line event or progress update from it follows the result or the
            // cancellation. A cancelled run skips the grace period.
            SrtWatcher watcher(app, srt_path, duration);
            status = wait_or_cancel(*child, cancel);
            if (status) {
                // Room for the watcher's last pass over the finished file.
                std::this_thread::sleep_for(kFinalGrace);
            }
        }
        if (!status)
            throw Error(kCancelled);
        return *status;
    };
    try {
        return runtime::run_blocking(task);
    } catch (const Error &) {
        throw;
    } catch (const std::future_error &e) {
        throw Error(std::string("Task join error: ") + e.what());
    }
}

void set_dock_progress(App &app, bool active, double fraction) {
    std::optional<int> shown;
    {
        std::lock_guard lock(g_dock_mu);
        if (!active) {
            g_dock.reset();
        } else {
            // Written as a negation so that NaN, for which each comparison is false, also becomes
            // 0.
            if (!(fraction >= 0.0))
                fraction = 0.0;
            if (fraction > 1.0)
                fraction = 1.0;
            // Cuts off rather than rounds: 0.999 shows 99, and 100 appears only at a full 1.0.
            g_dock = static_cast<int>(fraction * 100.0);
        }
        // Copied so that the launcher is called after the mutex is released.
        shown = g_dock;
    }
    // The desktop host keeps the launcher entry; it sends only what changed.
    if (auto *entry = app.states().try_get<launcher_entry::LauncherEntry>())
        entry->show(shown);
}

std::optional<int> dock_progress() {
    std::lock_guard lock(g_dock_mu);
    return g_dock;
}

} // namespace lumora::commands::generation
