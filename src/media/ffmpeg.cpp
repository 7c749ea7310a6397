/*
 * Starts ffmpeg and ffprobe as child processes with argument lists built here, and turns what goes
 * wrong into an Error text, an empty answer or a returned status. Most conversions pass through
 * run_to_output: ConverterLimits checks the input and sets a time limit, StagedOutput supplies a
 * temporary name, the converter writes there, and a successful run is renamed over the target.
 * When the media's length is not given, a thread measures it while the converter already runs. The
 * public probes run on the runtime's pool and answer none instead of throwing.
 */
#include "media/ffmpeg.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/regular_file.hpp"
#include "base/runtime.hpp"
#include "base/saturating.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "media/binaries.hpp"

namespace lumora::ffmpeg {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

// A decimal real from the whole of `text`; a leading "+" is accepted, nothing else around it.
std::optional<double> parse_real(std::string_view text) {
    // from_chars takes no leading plus, so one is removed here: "+5" reads as 5, while "++5" and
    // "5 s" are refused. It does accept "inf" and "nan", so callers must check the range
    // themselves.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return {};
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        return {};
    return v;
}

// A file written by a converter run: the run writes a unique temporary name in the target's
// folder (same extension, so the output format is still chosen by it), and the name is renamed
// over the target only after a successful run. Whatever is left is removed.
class StagedOutput {
  public:
    StagedOutput(const fs::path &target, const char *fail_prefix)
        : file_(create(target, fail_prefix)) {}
    const fs::path &temp() const { return file_.path(); }
    void commit(const char *fail_prefix) {
        try {
            file_.commit();
        } catch (const atomic_file::Failure &e) {
            // A failed rename leaves the object uncommitted, and the temporary file goes with it.
            throw Error(fmt::format("{}rename: {}", fail_prefix, e.code().message()));
        }
    }

  private:
    static atomic_file::TempSibling create(const fs::path &target, const char *fail_prefix) {
        std::string ext = target.extension().string();
        try {
            return atomic_file::TempSibling::create(target,
                                                    {.prefix = atomic_file::kChildOutputPrefix,
                                                     .suffix = ext,
                                                     .mode = 0644,
                                                     .exact_mode = true});
        } catch (const atomic_file::Failure &e) {
            throw Error(fmt::format("{}create {}: {}", fail_prefix, target.parent_path().string(),
                                    e.code().message()));
        }
    }
    atomic_file::TempSibling file_;
};

// Makes the path independent of the working directory. Normalising works on the text alone and
// does not touch the disk, so a target that does not exist yet is fine; when no absolute form can
// be made the path is used as given.
fs::path absolute_of(const fs::path &p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs.lexically_normal();
}

// Runs the converter within `limits`, mapping a start failure to "{start_prefix}{reason}" and a
// run past its time limit to the limit's message. Stopped passes up.
process::Output run_limited(const std::string &program, const std::vector<std::string> &args,
                            const process::Limits &limits, const char *start_prefix) {
    try {
        // A run that starts and then exits with an error is still returned from here; judging the
        // exit status is left to the caller.
        return process::capture(program, args, limits);
    } catch (const std::system_error &e) {
        throw Error(std::string(start_prefix) + os_error_text(e.code().value()));
    } catch (const process::TimedOut &e) {
        throw Error(e.what());
    }
}

// As run_limited, and a failed run is "{fail_prefix}{cause}".
process::Output run_checked(const std::string &program, const std::vector<std::string> &args,
                            const process::Limits &limits, const char *start_prefix,
                            const char *fail_prefix) {
    process::Output out = run_limited(program, args, limits, start_prefix);
    if (!out.success())
        throw Error(std::string(fail_prefix) + failure_cause(out));
    return out;
}

// A single-output run over `input`: arguments are built around the staged name, then the output
// is moved into place on success.
template <typename BuildArgs>
void run_to_output(const std::string &program, const std::string &input,
                   std::optional<double> input_secs, const fs::path &output, BuildArgs build,
                   const char *start_prefix, const char *fail_prefix) {
    // Declared before the staged file for two reasons: an input of the wrong kind is refused
    // before a temporary name is made, and on the way out the temporary file is dealt with before
    // the destructor of the limits waits for its thread.
    ConverterLimits limits(input, input_secs);
    StagedOutput staged(absolute_of(output), fail_prefix);
    // The arguments can be built only now, since they end in the staged name. If building or
    // running throws, the commit below is skipped and the target stays as it was.
    run_checked(program, build(file_arg(staged.temp(), "bad output path")), limits.limits(),
                start_prefix, fail_prefix);
    staged.commit(fail_prefix);
}

// The length of one of our own 16 kHz WAV files, from its size; none when it cannot be read.
std::optional<double> wav_secs(const fs::path &wav) {
    try {
        // None is no failure for the callers: ConverterLimits then measures the length itself.
        return wav_pcm_duration_secs(wav);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// "csv=p=0" leaves out the section name, so the output is the bare number that
// parse_duration_output expects, for example "12.345000".
std::vector<std::string> duration_probe_args(const std::string &arg) {
    return {"-v", "quiet", "-show_entries", "format=duration", "-of", "csv=p=0", arg};
}

std::string text_arg(const std::string &text, const char *bad_text) {
    return file_arg(fs::path(text), bad_text);
}

double clip_start(std::int64_t start_ms) { return static_cast<double>(start_ms) / 1000.0; }
double clip_duration(std::int64_t start_ms, std::int64_t end_ms) {
    // Saturating, so extreme bounds cannot overflow. An empty or reversed range becomes one
    // millisecond: 5000 to 5000 gives 0.001 s, and 1500 to 4000 gives 2.5 s.
    std::int64_t d = saturating::sub(end_ms, start_ms);
    if (d < 1)
        d = 1;
    return static_cast<double>(d) / 1000.0;
}

// The prober's standard output over `path`, within its limit and until `stop` answers true; none
// when anything goes wrong.
std::optional<std::string> probe_output(const std::string &path,
                                        const std::vector<std::string> &args,
                                        std::function<bool()> stop = {}) {
    try {
        // Checked before the prober is looked up or started; the refusal is caught below and
        // becomes none like other failures.
        regular_file::refuse_other_kinds(path);
        auto prober = find_ffprobe();
        if (!prober)
            return std::nullopt;
        auto out = process::capture(
            *prober, args,
            {.time_limit = process::fixed(kProbeTimeLimit), .stop = std::move(stop)});
        // The exit status is not consulted. A prober that printed nothing gives an empty text, for
        // which the duration and frame-rate parsers answer none.
        return utf8::lossy(out.stdout_text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<std::string> probe_on_pool(const std::string &path,
                                         const std::vector<std::string> &args) {
    try {
        // probe_output already answers none for its own failures, so the catch is there for the
        // handover to the pool.
        return runtime::run_blocking([&] { return probe_output(path, args); });
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

// ---- failure messages --------------------------------------------------------------------------

namespace {

// The version banner and build configuration that open the converter's standard error.
bool is_banner(std::string_view line) {
    if (line.starts_with("ffmpeg version ") || line.starts_with("ffprobe version "))
        return true;
    // A line that trimming leaves unchanged was not indented and is therefore a message: "library
    // missing" at the left edge is kept, while an indented "libavutil ..." is banner.
    std::string_view t = utf8::trim(line);
    return t.size() != line.size() && (t.starts_with("built with ") ||
                                       t.starts_with("configuration:") || t.starts_with("lib"));
}

// A line the converter writes that tells nothing about why it failed.
bool is_noise(std::string_view line) {
    // Listings (the build configuration, inputs, outputs, streams, metadata) are indented.
    if (line.front() == ' ' || line.front() == '\t')
        return true;
    // These lines start at the left edge, so indentation does not give them away. "Conversion
    // failed!" is among them because it follows the line with the real reason, and the search from
    // the end must step past it.
    for (std::string_view prefix :
         {"ffmpeg version ", "ffprobe version ", "Input #", "Output #",
          "Stream mapping:", "Press [q]", "frame=", "size=", "Conversion failed!"}) {
        if (line.starts_with(prefix))
            return true;
    }
    return false;
}

// Drops the "[component @ 0x55d0c1a0] " tags that lead a line.
std::string_view without_tags(std::string_view line) {
    // Tags can be stacked, hence the loop. A bracket without " @ 0x" inside belongs to the message
    // and stops it: "[mp3 @ 0x55] [a] bad" becomes "[a] bad".
    while (line.starts_with('[')) {
        auto close = line.find(']');
        if (close == std::string_view::npos ||
            line.substr(0, close).find(" @ 0x") == std::string_view::npos)
            break;
        line = utf8::trim(line.substr(close + 1));
    }
    return line;
}

// Our path arguments are "file:" and an absolute path; the user knows the path alone.
std::string without_file_protocol(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        // The prefix counts only at the start of a word, so "profile:/x" inside a message is left
        // alone.
        const bool starts_word = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\'';
        if (starts_word && line.substr(i).starts_with("file:/")) {
            // Four here and one from the loop's own step pass the five characters of "file:", so
            // "file:/a/b.mp4" comes out as "/a/b.mp4".
            i += 4; // the "/" is kept
            continue;
        }
        out += line[i];
    }
    return out;
}

} // namespace

std::string failure_cause(std::string_view stderr_text) {
    // The lines below are views into this string, so it has to live until the cause has been
    // copied out.
    const std::string text = utf8::lossy(stderr_text);
    // Lines end at a line feed or, for progress lines, a carriage return.
    std::vector<std::string_view> lines;
    // "<=" also admits the empty piece after a final line break, and setting `from` past the cut
    // ends the loop: "a\nb" is cut at 1 and 3, then `from` is 4 and exceeds the size of 3. Empty
    // pieces, as between "\r" and "\n", are skipped later.
    for (std::size_t from = 0; from <= text.size();) {
        auto cut = text.find_first_of("\r\n", from);
        if (cut == std::string::npos)
            cut = text.size();
        lines.emplace_back(std::string_view(text).substr(from, cut - from));
        from = cut + 1;
    }
    // The last line that is no listing; failing that (a converter that indents its message), the
    // last one that is not the banner.
    using Skip = bool (*)(std::string_view);
    // The strict filter runs over all lines first. If a converter printed its banner and then only
    // an indented "  Unknown error", the first pass finds nothing and the second, which skips just
    // the banner, returns that line.
    for (Skip skip : {Skip(is_noise), Skip(is_banner)}) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            // The emptiness test must come first, because is_noise reads the first character of
            // the line.
            if (utf8::trim(*it).empty() || skip(*it))
                continue;
            // A line made of nothing but tags ends up empty, and the search goes on to the line
            // above.
            std::string cause = without_file_protocol(without_tags(utf8::trim(*it)));
            if (cause.empty())
                continue;
            // The limit counts characters, not bytes, and the ellipsis takes one of them, so a
            // shortened cause has exactly kCauseMaxChars characters and no character is cut in
            // half.
            if (utf8::length(cause) > kCauseMaxChars)
                cause = std::string(utf8::first_chars(cause, kCauseMaxChars - 1)) + "…";
            return cause;
        }
    }
    return {};
}

std::string failure_cause(std::string_view stderr_text, const process::ExitStatus &status) {
    std::string cause = failure_cause(stderr_text);
    // With no usable line on standard error the exit status is described instead, so the message
    // still gives a reason.
    return cause.empty() ? status.display() : cause;
}

std::string failure_cause(const process::Output &run) {
    return failure_cause(run.stderr_text, run.status);
}

std::optional<std::string> unreadable_media(const std::string &media) {
    // Opening the file is the test, so permissions are judged by the system itself. O_NONBLOCK
    // keeps a FIFO without a writer from blocking the call, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. A folder opens too: none means "can be opened", not "is
    // media".
    const int fd = ::open(media.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fmt::format("{}: {}", utf8::lossy(media), os_error_text(errno));
    ::close(fd);
    return std::nullopt;
}

std::optional<std::string> find_ffmpeg() { return binaries::find_ffmpeg(); }
std::optional<std::string> find_ffprobe() { return binaries::find_ffprobe(); }

// The limit grows with the length of the media but does not fall below the floor. The negated
// comparison also sends NaN to the floor, and an infinite length ends at the cap.
std::chrono::milliseconds converter_time_limit(double media_secs) {
    using std::chrono::milliseconds;
    const milliseconds floor = kConverterTimeFloor;
    if (!(media_secs > 0.0))
        return floor;
    // Capped far beyond any media, so the conversion to an integer count cannot overflow.
    const double ms = std::min(media_secs * kConverterTimePerMediaSecond * 1000.0, 1e15);
    return std::max(floor, milliseconds(static_cast<milliseconds::rep>(ms)));
}

// State shared by the probing thread, the ConverterLimits object and the functions handed out by
// limits(). The shared pointer keeps it alive for whichever of them lasts longest.
struct ConverterLimits::Probe {
    std::mutex mu;
    // Guarded by `mu` once the thread runs; empty means the length is not known yet.
    std::optional<std::chrono::milliseconds> limit;
    // Tells a running prober that nobody needs its answer any more.
    std::atomic<bool> dropped{false};
    std::thread thread;
};

ConverterLimits::ConverterLimits(const std::string &media, std::optional<double> media_secs)
    : probe_(std::make_shared<Probe>()) {
    // Throws before the thread exists. That matters because the destructor, which joins the
    // thread, does not run when the constructor fails.
    regular_file::refuse_other_kinds(media);
    if (media_secs) {
        // Needs no lock, since no thread has been started on this path.
        probe_->limit = converter_time_limit(*media_secs);
        return;
    }
    // The thread owns copies of the pointer and the path, so it does not depend on the caller's
    // string. Its exceptions are caught inside, because one escaping a thread would end the
    // process.
    probe_->thread = std::thread([probe = probe_, media] {
        std::optional<double> secs;
        try {
            auto out = probe_output(media, duration_probe_args(text_arg(media, "bad input path")),
                                    [probe] { return probe->dropped.load(); });
            if (out)
                secs = parse_duration_output(*out);
        } catch (const std::exception &) {
        }
        // With no usable duration the length is estimated from the size at a low byte rate, which
        // errs towards a long limit. When the size cannot be read either, 0.0 yields the floor.
        if (!secs) {
            std::error_code ec;
            auto size = fs::file_size(fs::path(media), ec);
            secs = ec ? 0.0 : static_cast<double>(size) / kLeastBytesPerMediaSecond;
        }
        std::lock_guard lock(probe->mu);
        probe->limit = converter_time_limit(*secs);
    });
}

ConverterLimits::~ConverterLimits() {
    // The flag goes up before the join, so a prober still at work is asked to stop instead of
    // being waited for until its own limit.
    probe_->dropped.store(true);
    if (probe_->thread.joinable())
        probe_->thread.join();
}

// The limit is a function rather than a value because it may become known in the middle of a run:
// it answers none until the thread has stored one. It holds its own share of the state and does
// not refer to this object.
process::Limits ConverterLimits::limits(std::function<bool()> stop) const {
    return {.time_limit = [probe = probe_]() -> std::optional<std::chrono::milliseconds> {
                std::lock_guard lock(probe->mu);
                return probe->limit;
            },
            .stop = std::move(stop)};
}

// Turns a path into an argument the converter can take only as a local file. An empty path,
// invalid UTF-8 or an embedded NUL, which would cut the argument short, fails with `bad_text`.
std::string file_arg(const fs::path &p, const char *bad_text) {
    const std::string &raw = p.native();
    if (raw.empty() || !utf8::is_valid(raw) || raw.find('\0') != std::string::npos)
        throw Error(bad_text);
    // Without the prefix "a:b.mp3" could be read as a protocol called "a", and a name starting
    // with "-" as an option.
    return "file:" + absolute_of(p).string();
}

// Fixed to milliseconds, the precision of the clip bounds: 1.5 becomes "1.500".
std::string secs_arg(double secs) { return fmt::format("{:.3f}", secs); }

// Expects the output to be the last argument and puts the option just before it: {"-i", "in",
// "pipe:1"} becomes {"-i", "in", "-flush_packets", "0", "pipe:1"}. An empty list has no last
// element to step back to, so there the option is simply appended. The value 0 lets the muxer
// gather packets instead of flushing after each one.
std::vector<std::string> buffered_pipe_output(std::vector<std::string> args) {
    // An output option goes anywhere between the last input and the output it applies to.
    args.insert(args.empty() ? args.end() : args.end() - 1, {"-flush_packets", "0"});
    return args;
}

void ffmpeg_to_wav(const std::string &ffmpeg, const std::string &input, const std::string &output) {
    // Converted up front, so a bad input path fails before a probe or a temporary file is started.
    std::string in = text_arg(input, "bad input path");
    run_to_output(
        ffmpeg, input, std::nullopt, output,
        [&](std::string out) {
            return std::vector<std::string>{"-y",  "-i",    in,     "-vn",       "-ac", "1",
                                            "-ar", "24000", "-c:a", "pcm_s16le", out};
        },
        "ffmpeg failed to start: ", "ffmpeg audio conversion failed: ");
}

namespace {

// The converter's own progress report ("-progress FILE": blocks of key=value lines, the time
// reached as "out_time_us"), read while it runs from what it has appended since the last look.
class ProgressFile {
  public:
    ProgressFile(const fs::path &target, std::function<void(double)> report)
        : file_(atomic_file::TempSibling::create(
              target, {.prefix = ".lumora-progress-", .suffix = ".txt"})),
          report_(std::move(report)) {}
    const fs::path &path() const { return file_.path(); }

    // Called often while the converter runs; looks at the file a few times a second, and once
    // more when it has ended (`last`) for the report of the end.
    void poll(bool last = false) {
        auto now = std::chrono::steady_clock::now();
        if (!last && now - last_look_ < kLookEvery)
            return;
        last_look_ = now;
        // Opened anew for each look and read from where the last one stopped, so earlier blocks
        // are not parsed again.
        std::ifstream in(file_.path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        // A look may catch the converter in the middle of a line. The unfinished tail waits here:
        // "out_time_us=12" followed by "34\n" at the next look gives 1234, not 12.
        pending_ += chunk;
        std::optional<double> reached;
        // Several blocks may have arrived since the last look. Each complete line is read, but the
        // last valid time wins, so a look makes at most one report.
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string_view line(pending_.data(), nl);
            constexpr std::string_view key = "out_time_us=";
            std::int64_t us = 0;
            if (line.starts_with(key)) {
                auto value = line.substr(key.size());
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
                // Values such as "N/A" and negative times are passed over; 1500000 is reported as
                // 1.5 s.
                if (ec == std::errc() && end == value.data() + value.size() && us >= 0)
                    reached = static_cast<double>(us) / 1e6;
            }
            // Has to be the last step of the round, because `line` and `value` point into this
            // buffer.
            pending_.erase(0, nl + 1);
        }
        // A line that never ends is nobody's report.
        if (pending_.size() > 4096)
            pending_.clear();
        if (reached)
            report_(*reached);
    }

  private:
    static constexpr std::chrono::milliseconds kLookEvery{200};
    atomic_file::TempSibling file_; // removed when the run is over
    std::function<void(double)> report_;
    // Bytes of the file taken so far, which is where the next look starts.
    std::uintmax_t offset_ = 0;
    // Text after the last line feed seen, kept until its line is complete.
    std::string pending_;
    std::chrono::steady_clock::time_point last_look_{};
};

} // namespace

// Unlike the other conversions, a failed run is not thrown: its Output is returned for the caller
// to check `success()`. Start failures and timeouts do throw, and Stopped passes through.
process::Output ffmpeg_extract_16k_mono_wav_loudnorm(const std::string &ffmpeg,
                                                     const std::string &input,
                                                     const std::string &output,
                                                     std::function<bool()> stop,
                                                     std::function<void(double)> on_progress) {
    std::string in = text_arg(input, "bad input path");
    ConverterLimits limits(input);
    StagedOutput staged(absolute_of(output), "ffmpeg failed to start: ");
    std::vector<std::string> args{
        "-y",   "-i",        in,    "-ac", "1",
        "-ar",  "16000",     "-vn", "-af", "loudnorm=I=-16:LRA=11:TP=-1.5",
        "-c:a", "pcm_s16le", "-f",  "wav", file_arg(staged.temp(), "bad output path")};
    // Shared because the stop function below keeps a copy and std::function needs its contents to
    // be copyable.
    std::shared_ptr<ProgressFile> progress;
    if (on_progress) {
        try {
            progress = std::make_shared<ProgressFile>(absolute_of(output), std::move(on_progress));
            // Goes in front of everything else because it is a global option, tied to neither the
            // input nor the output.
            args.insert(args.begin(), {"-progress", file_arg(progress->path(), "bad output path")});
        } catch (const atomic_file::Failure &) {
            // The extraction itself fails on the same folder with its own message.
        }
        // Progress rides on the stop check: each time the runner asks whether to stop, the file is
        // polled first. The caller's own stop may be empty, which counts as "go on".
        if (progress)
            stop = [progress, stop = std::move(stop)] {
                progress->poll();
                return stop && stop();
            };
    }
    process::Output out =
        run_limited(ffmpeg, args, limits.limits(std::move(stop)), "ffmpeg failed to start: ");
    // The last block may have been written after the last timed look, so this one ignores the
    // interval.
    if (progress && out.success())
        progress->poll(true);
    // Only a finished extraction takes the real name; a failed or stopped one leaves nothing
    // behind.
    if (out.success())
        staged.commit("ffmpeg failed to start: ");
    return out;
}

void ffmpeg_slice_wav(const std::string &ffmpeg, const fs::path &source, const fs::path &output,
                      double start_secs, double duration_secs) {
    std::string src = file_arg(source, "bad wav path");
    // Called for its check alone: a bad output fails here with the slice's own message, before
    // run_to_output looks at the path.
    file_arg(output, "bad slice path");
    run_to_output(
        ffmpeg, source.string(), wav_secs(source), output,
        [&](std::string out) {
            // "-ss" after "-i" applies to the output, so the converter reads from the start and
            // drops what comes before the cut. "-c copy" passes the samples on without encoding
            // them again.
            return std::vector<std::string>{
                "-y", "-i",   src, "-ss", secs_arg(start_secs), "-t", secs_arg(duration_secs),
                "-c", "copy", out};
        },
        "ffmpeg slice spawn: ", "ffmpeg slice failed: ");
}

void ffmpeg_extract_clip_16k(const std::string &ffmpeg, const std::string &media,
                             const fs::path &output, double start_secs, double duration_secs) {
    std::string in = text_arg(media, "bad input path");
    ConverterLimits limits(media);
    // "-ss" and "-t" stand before "-i" and so apply to the input: the converter seeks to the start
    // and reads just that stretch. The output here is the real name, not a staged one, which is
    // why failures have to delete it below.
    std::vector<std::string> args{"-ss",
                                  secs_arg(start_secs),
                                  "-t",
                                  secs_arg(duration_secs),
                                  "-i",
                                  in,
                                  "-ac",
                                  "1",
                                  "-ar",
                                  "16000",
                                  "-vn",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  file_arg(output, "bad output path")};
    // Uses the error code form, so a failed removal cannot replace the error being reported.
    auto remove_output = [&] {
        std::error_code ec;
        fs::remove(output, ec);
    };
    process::Output out;
    try {
        out = run_limited(ffmpeg, args, limits.limits(), "Failed to run ffmpeg: ");
    } catch (...) {
        remove_output(); // a run stopped for time may have written part of it
        throw;
    }
    if (out.success())
        return;
    remove_output();
    // Takes the variant without the exit status, so an empty result leads to the plain sentence
    // below rather than to a status text.
    const std::string err = failure_cause(out.stderr_text);
    throw Error(err.empty() ? std::string("ffmpeg failed to extract reference clip")
                            : "ffmpeg failed to extract reference clip: " + err);
}

// Bounds of 1500 and 4000 ms give "-ss 1.500" and "-t 2.500". The seek comes before "-i" and is
// fast; "-t" comes after it and limits what is written. `output` is used as given, so the caller
// must already have made it a "file:" argument.
std::vector<std::string> clip_audio_args(const std::string &source, std::int64_t start_ms,
                                         std::int64_t end_ms, const std::string &output) {
    return {"-y",         "-accurate_seek",
            "-ss",        secs_arg(clip_start(start_ms)),
            "-i",         text_arg(source, "bad input path"),
            "-t",         secs_arg(clip_duration(start_ms, end_ms)),
            "-vn",        "-c:a",
            "libmp3lame", "-q:a",
            "3",          output};
}

// Same cutting as the audio clip, but the picture is encoded again, so the cut need not fall on a
// key frame. "yuv420p" is the pixel format players commonly support, and "+faststart" moves the
// index to the front so playback can begin before the whole file is loaded.
std::vector<std::string> clip_video_args(const std::string &source, std::int64_t start_ms,
                                         std::int64_t end_ms, const std::string &output) {
    // libx264 stands in for the platform's hardware encoder at the same bit rate.
    return {"-y",        "-accurate_seek",
            "-ss",       secs_arg(clip_start(start_ms)),
            "-i",        text_arg(source, "bad input path"),
            "-t",        secs_arg(clip_duration(start_ms, end_ms)),
            "-c:v",      "libx264",
            "-preset",   "veryfast",
            "-b:v",      "6M",
            "-pix_fmt",  "yuv420p",
            "-c:a",      "aac",
            "-b:a",      "192k",
            "-movflags", "+faststart",
            output};
}

std::vector<std::string> grab_frame_args(const std::string &source, std::int64_t time_ms,
                                         const std::string &output) {
    // A time before the start takes the first frame.
    std::int64_t t = time_ms < 0 ? 0 : time_ms;
    return {"-y",
            "-ss",
            secs_arg(static_cast<double>(t) / 1000.0),
            "-i",
            text_arg(source, "bad input path"),
            "-frames:v",
            "1",
            "-q:v",
            "3",
            output};
}

void ffmpeg_clip_audio(const std::string &ffmpeg, const std::string &source, std::int64_t start_ms,
                       std::int64_t end_ms, const std::string &output) {
    // The results are dropped on purpose: both paths are checked before a probing thread or a
    // temporary file exists.
    text_arg(source, "bad input path");
    text_arg(output, "bad output path");
    run_to_output(
        ffmpeg, source, std::nullopt, output,
        [&](std::string out) { return clip_audio_args(source, start_ms, end_ms, out); },
        "ffmpeg failed to start: ", "ffmpeg audio clip failed: ");
}

void ffmpeg_clip_video(const std::string &ffmpeg, const std::string &source, std::int64_t start_ms,
                       std::int64_t end_ms, const std::string &output) {
    text_arg(source, "bad input path");
    text_arg(output, "bad output path");
    // The container follows from the extension of `output`, which the staged name shares.
    run_to_output(
        ffmpeg, source, std::nullopt, output,
        [&](std::string out) { return clip_video_args(source, start_ms, end_ms, out); },
        "ffmpeg failed to start: ", "ffmpeg video clip failed: ");
}

void ffmpeg_grab_frame(const std::string &ffmpeg, const std::string &source, std::int64_t time_ms,
                       const std::string &output) {
    text_arg(source, "bad input path");
    text_arg(output, "bad output path");
    // The picture format is likewise chosen by the extension; the argument list names no encoder.
    run_to_output(
        ffmpeg, source, std::nullopt, output,
        [&](std::string out) { return grab_frame_args(source, time_ms, out); },
        "ffmpeg failed to start: ", "ffmpeg frame grab failed: ");
}

void ffmpeg_compress_wav_to_m4a(const std::string &ffmpeg, const fs::path &wav,
                                const fs::path &output) {
    std::string src = file_arg(wav, "bad wav path");
    file_arg(output, "bad m4a path");
    // The length comes from the size of the WAV, so as a rule no prober has to run. The source is
    // left in place.
    run_to_output(
        ffmpeg, wav.string(), wav_secs(wav), output,
        [&](std::string out) {
            return std::vector<std::string>{"-y", "-i", src, "-c:a", "aac", "-b:a", "64k", out};
        },
        "ffmpeg m4a spawn: ", "ffmpeg m4a failed: ");
}

// Takes a 44-byte header and 16 kHz mono 16-bit samples for granted, that is 16000 × 2 = 32000
// bytes a second; the header itself is not read. A file of 320044 bytes lasts 10 s. The size test
// also keeps the unsigned subtraction from wrapping for a file shorter than its header.
double wav_pcm_duration_secs(const fs::path &wav) {
    std::error_code ec;
    auto size = fs::file_size(wav, ec);
    if (ec)
        throw Error("wav stat: " + ec.message());
    double pcm = size > 44 ? static_cast<double>(size - 44) : 0.0;
    return pcm / 32000.0;
}

std::vector<std::pair<double, fs::path>>
split_wav_into_chunks(const std::string &ffmpeg, const fs::path &wav, double max_secs) {
    // Each pair returned holds a piece's start in seconds within the whole file and its path, so
    // times found in a piece can be shifted back by adding the start.
    double total = wav_pcm_duration_secs(wav);
    // A piece length that never advances the offset would loop for ever.
    if (!(max_secs > 0.0))
        throw Error("bad chunk length");
    // When one piece is enough it is the caller's own file and not a copy, so code that deletes
    // pieces afterwards must leave this one alone.
    if (max_secs >= total)
        return {{0.0, wav}};
    std::vector<std::pair<double, fs::path>> pieces;
    if (!(total > 0.0))
        return pieces;
    std::string src = file_arg(wav, "bad wav path");

    // A folder of our own per split: concurrent splits never share names, and nobody else can
    // plant a file where a piece will be written.
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec)
        tmp = "/tmp";
    std::string tmpl = (tmp / "lumora-chunks-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
    // The folder it makes is accessible to its owner alone.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw Error("ffmpeg chunk spawn: " + os_error_text(errno));
    fs::path dir(buf.data());

    const auto pid = static_cast<long>(::getpid());
    // One limit serves all the runs and is based on the whole length, because each run reads the
    // source from its start up to its piece.
    ConverterLimits limits(wav.string(), total);
    double offset = 0.0;
    // With 25 s and a maximum of 10 s the pieces start at 0, 10 and 20. The last run also asks for
    // 10 s and ends with the source after 5.
    for (std::size_t index = 0; offset < total; ++index) {
        fs::path piece = dir / fmt::format("prosody_chunk_{}_{}.wav", pid, index);
        std::string out = file_arg(piece, "bad chunk path");
        run_checked(
            ffmpeg,
            {"-y", "-i", src, "-ss", secs_arg(offset), "-t", secs_arg(max_secs), "-c", "copy", out},
            limits.limits(), "ffmpeg chunk spawn: ", "ffmpeg chunk failed: ");
        pieces.emplace_back(offset, piece);
        offset += max_secs;
    }
    // The pieces and their folder stay on disk, since the caller still has to read them; removing
    // them is the caller's task.
    return pieces;
}

// ---- audio re-synthesis and enhancement --------------------------------------------------------

std::string shortest_secs_arg(double secs) { return fmt::format("{}", secs); }

// With `whole` set the times are ignored and the complete sound is converted. Otherwise the cut is
// written with as many decimals as the number needs, "1.5" where secs_arg gives "1.500". Either
// way the result is 44.1 kHz stereo 16-bit PCM, so clips from different sources share one format.
std::vector<std::string> resynth_clip_args(const std::string &source, bool whole,
                                           std::int64_t start_ms, std::int64_t end_ms,
                                           const std::string &output) {
    std::vector<std::string> args{"-y"};
    if (!whole) {
        args.insert(args.end(),
                    {"-accurate_seek", "-ss",
                     shortest_secs_arg(clip_start(std::max<std::int64_t>(start_ms, 0)))});
    }
    // The input must come between the two time options: "-ss" before it seeks in the source, "-t"
    // after it limits the output.
    args.insert(args.end(), {"-i", text_arg(source, "bad input path")});
    if (!whole)
        args.insert(args.end(), {"-t", shortest_secs_arg(clip_duration(start_ms, end_ms))});
    args.insert(args.end(), {"-vn", "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", output});
    return args;
}

void ffmpeg_resynth_clip(const std::string &ffmpeg, const std::string &source, bool whole,
                         std::int64_t start_ms, std::int64_t end_ms, const fs::path &output) {
    text_arg(source, "bad input path");
    file_arg(output, "bad clip path");
    run_to_output(
        ffmpeg, source, std::nullopt, output,
        [&](std::string out) { return resynth_clip_args(source, whole, start_ms, end_ms, out); },
        "ffmpeg start: ", "ffmpeg clip failed: ");
}

// One entry of the list read by the converter's concat demuxer. A line break in the name would end
// the entry early, so such a name is refused.
std::string concat_list_line(const fs::path &clip, const char *bad_text) {
    std::string arg = file_arg(clip, bad_text);
    if (arg.find_first_of("\n\r") != std::string::npos)
        throw Error(bad_text);
    std::string quoted;
    // Inside single quotes nothing can be escaped, so an apostrophe closes the quotes, adds an
    // escaped one and opens them again: it's becomes 'it'\''s'.
    for (char c : arg) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "file '" + quoted + "'\n";
}

std::vector<std::string> joined_audio_encoding(const fs::path &output) {
    std::string ext = output.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    // Case does not matter, so "Song.M4A" is treated as "m4a". An extension that is not valid
    // UTF-8 counts as none and ends in the MP3 case.
    ext = utf8::is_valid(ext) ? unicode::to_lower(ext) : std::string();
    // The container is named too: the run writes a temporary name, and an output without an
    // extension (or with an unknown one) still becomes the file its encoder makes.
    if (ext == "wav")
        return {"-c:a", "pcm_s16le", "-f", "wav"};
    // "ipod" is the converter's name for its M4A container, while "adts" below is a plain AAC
    // stream without one.
    if (ext == "m4a")
        return {"-c:a", "aac", "-b:a", "192k", "-f", "ipod"};
    if (ext == "aac")
        return {"-c:a", "aac", "-b:a", "192k", "-f", "adts"};
    return {"-c:a", "libmp3lame", "-q:a", "3", "-f", "mp3"};
}

void ffmpeg_concat_audio(const std::string &ffmpeg, const fs::path &list, double media_secs,
                         const fs::path &output) {
    std::string in = file_arg(list, "bad list path");
    file_arg(output, "bad output path");
    // Chosen from the final name the caller asked for.
    std::vector<std::string> encoding = joined_audio_encoding(output);
    // The input here is a small text list whose size says nothing about the sound, so the caller
    // must supply the total length for the time limit.
    run_to_output(
        ffmpeg, list.string(), media_secs, output,
        [&](std::string out) {
            // "-safe 0" is needed because the concat demuxer otherwise refuses the absolute paths
            // that concat_list_line writes.
            std::vector<std::string> args{"-y", "-f", "concat", "-safe", "0", "-i", in};
            args.insert(args.end(), encoding.begin(), encoding.end());
            args.push_back(std::move(out));
            return args;
        },
        "ffmpeg concat start: ", "ffmpeg concat failed: ");
}

void ffmpeg_loudnorm_copy(const std::string &ffmpeg, const std::string &input,
                          const fs::path &output, bool video) {
    std::string in = text_arg(input, "bad input path");
    file_arg(output, "Invalid output path");
    run_to_output(
        ffmpeg, input, std::nullopt, output,
        [&](std::string out) {
            std::vector<std::string> args{"-y", "-i", in, "-af", "loudnorm=I=-16:LRA=11:tp=-1.5"};
            // Without this the picture would be encoded again, although the filter changes only
            // the sound.
            if (video)
                args.insert(args.end(), {"-c:v", "copy"});
            args.push_back(std::move(out));
            return args;
        },
        "ffmpeg failed to start: ", "ffmpeg error: ");
}

// "12.5\n" gives 12.5. "N/A", zero, negative and non-finite values give none, so callers can
// divide by the result or scale with it.
std::optional<double> parse_duration_output(const std::string &text) {
    auto v = parse_real(utf8::trim(text));
    if (!v || !std::isfinite(*v) || !(*v > 0.0))
        return std::nullopt;
    return v;
}

std::optional<float> parse_fps_output(const std::string &text) {
    std::string t(utf8::trim(text));
    if (t.empty())
        return std::nullopt;
    float value = 0;
    if (auto slash = t.find('/'); slash != std::string::npos) {
        // Rates come as fractions: "30000/1001" gives about 29.97, and "0/0", which stands for an
        // unknown rate, gives none. The divisor is tested after narrowing to float, so one that
        // shrinks to zero is refused as well.
        auto num = parse_real(std::string_view(t).substr(0, slash));
        auto den = parse_real(std::string_view(t).substr(slash + 1));
        if (!num || !den || !(static_cast<float>(*den) > 0.0f))
            return std::nullopt;
        value = static_cast<float>(*num) / static_cast<float>(*den);
    } else {
        auto v = parse_real(t);
        if (!v)
            return std::nullopt;
        value = static_cast<float>(*v);
    }
    // Both ends are excluded, so 240 itself is refused, as are time-base values such as "90000/1".
    // NaN fails both comparisons.
    if (value > 0.0f && value < 240.0f)
        return value;
    return std::nullopt;
}

std::optional<double> probe_duration(const std::string &path) {
    std::string arg;
    try {
        arg = text_arg(path, "bad input path");
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Goes through the pool, whereas ConverterLimits calls probe_output on a thread of its own so
    // that it can be stopped early.
    auto out = probe_on_pool(path, duration_probe_args(arg));
    return out ? parse_duration_output(*out) : std::nullopt;
}

std::optional<float> probe_fps(const std::string &path) {
    std::string arg;
    try {
        arg = text_arg(path, "bad input path");
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // "v:0" asks for the first video stream alone, so at most one rate has to be parsed.
    auto out = probe_on_pool(path, {"-v", "quiet", "-select_streams", "v:0", "-show_entries",
                                    "stream=r_frame_rate", "-of", "csv=p=0", arg});
    return out ? parse_fps_output(*out) : std::nullopt;
}

// Has three answers: true for a sound or picture stream, false when the prober's output lists
// neither, and none when the path is bad or the prober could not be run.
std::optional<bool> probe_has_media_stream(const std::string &path) {
    std::string arg;
    try {
        arg = text_arg(path, "bad input path");
    } catch (const std::exception &) {
        return std::nullopt;
    }
    auto out = probe_on_pool(
        path, {"-v", "quiet", "-show_entries", "stream=codec_type", "-of", "csv=p=0", arg});
    if (!out)
        return std::nullopt;
    // There is one line per stream. Subtitle and data streams do not count, but an embedded cover
    // picture does, since the prober reports it as video.
    for (std::string_view line : utf8::lines(*out)) {
        const std::string_view kind = utf8::trim(line);
        if (kind == "audio" || kind == "video")
            return true;
    }
    return false;
}

} // namespace lumora::ffmpeg
