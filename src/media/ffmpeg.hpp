#pragma once
// The one place that runs the media converter and prober, with fixed argument vectors.
//
// Every path handed to a program is made absolute and passed with the "file:" protocol prefix, so
// a name beginning with "-" or naming another protocol ("concat:", "http:", "pipe:") is never
// read as an option or a protocol. Outputs are written to a unique temporary name beside the
// target and renamed over it only when the run succeeded, so an interrupted run never leaves a
// file that a later step would take as complete. No shell is involved: the program is started
// with an argument vector.
//
// Every run over a media file is held to two things. The input must be a regular file: a FIFO or
// device would make the program wait for ever, so such a path is refused before anything starts
// (regular_file::NotRegular), found without opening it. And a run may take only so long: the
// prober a minute, the converter max(kConverterTimeFloor, kConverterTimePerMediaSecond x the
// media's length), that length probed beside the run so the run never waits for it. A run past its
// limit is killed and fails with "ffmpeg ran longer than its time limit of N s and was stopped".
//
// Routines throw lumora::Error whose text is the routine's message ("ffmpeg ... failed: " followed
// by the cause failure_cause() finds in the converter's standard error, "bad wav path", ...).
// Routines that take a `stop` condition end the run when it answers true and throw
// process::Stopped, leaving no output.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace lumora::ffmpeg {

// The converter and prober to start, or none when none is usable.
std::optional<std::string> find_ffmpeg();
std::optional<std::string> find_ffprobe();

// ---- time limits ------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kProbeTimeLimit{60};
inline constexpr std::chrono::seconds kConverterTimeFloor{120};
inline constexpr double kConverterTimePerMediaSecond = 4.0;
// A length the prober cannot tell is taken as the file's size at this many bytes a second, below
// any bit rate speech or music is kept at, so the estimate is never short.
inline constexpr double kLeastBytesPerMediaSecond = 1000.0;

// max(floor, k x `media_secs`).
std::chrono::milliseconds converter_time_limit(double media_secs);

// The limits of converter runs over one media file. Making it refuses, at once, a path at which
// something other than a regular file lies (regular_file::NotRegular; a missing file passes, for
// the converter to name), and probes the media's length on a thread beside the run unless it is
// given. Until the probe has answered, which its own limit bounds well inside the floor, a run is
// not stopped for time. Dropping it ends a probe still running.
class ConverterLimits {
  public:
    explicit ConverterLimits(const std::string &media,
                             std::optional<double> media_secs = std::nullopt);
    ~ConverterLimits();
    ConverterLimits(const ConverterLimits &) = delete;
    ConverterLimits &operator=(const ConverterLimits &) = delete;

    // The limits of one run, ended early when `stop` answers true.
    process::Limits limits(std::function<bool()> stop = {}) const;

    struct Probe;

  private:
    std::shared_ptr<Probe> probe_;
};

// The argument form of a path handed to a program: "file:" and the absolute path. Throws
// lumora::Error(bad_text) for an empty path or one that is not valid UTF-8.
std::string file_arg(const std::filesystem::path &p, const char *bad_text);

// Seconds in fixed point with three decimals, as the converter receives times.
std::string secs_arg(double secs);

// `args`, which end in the output ("pipe:1"), with the converter told to fill its output buffer
// before each write. By default it writes every packet to a pipe as it is made: over an hour of
// audio that is some 100,000 small writes, about a tenth of the decode's time. For whole-file
// decodes read in order: the bytes are the same, but they come 32 kB at a time, not as each
// packet is ready.
std::vector<std::string> buffered_pipe_output(std::vector<std::string> args);

// ---- failure messages --------------------------------------------------------------------------

// The longest cause a message carries, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kCauseMaxChars = 160;

// Why a converter or prober run failed, told by its standard error: the last line that says
// something. Passed over are the version banner and build configuration, the indented listings
// of inputs, outputs and streams, progress lines and the closing "Conversion failed!"; a line's
// "[component @ 0x...] " tags and the "file:" form of our own path arguments are dropped. Empty
// when nothing is left. Every message that reports a converter's failure carries this, never its
// whole standard error.
std::string failure_cause(std::string_view stderr_text);
// The same, or the way the run ended ("exit status: 1") when its standard error says nothing.
std::string failure_cause(std::string_view stderr_text, const process::ExitStatus &status);
std::string failure_cause(const process::Output &run);

// For runs that keep the converter quiet ("-loglevel quiet"), which then says nothing about a
// file it cannot open: "{path}: {reason}" when `media` cannot be opened for reading (missing, not
// permitted), none when it can.
std::optional<std::string> unreadable_media(const std::string &media);

// 24 kHz mono 16-bit WAV.
void ffmpeg_to_wav(const std::string &ffmpeg, const std::string &input, const std::string &output);

// 16 kHz mono 16-bit WAV after loudness normalisation. The exit status is not judged here; the
// output appears at `output` only when the run succeeded. `on_progress`, when given, is told the
// media time reached (in seconds) a few times a second, from the converter's own progress report,
// on the thread that runs the extraction.
process::Output ffmpeg_extract_16k_mono_wav_loudnorm(const std::string &ffmpeg,
                                                     const std::string &input,
                                                     const std::string &output,
                                                     std::function<bool()> stop = {},
                                                     std::function<void(double)> on_progress = {});

void ffmpeg_slice_wav(const std::string &ffmpeg, const std::filesystem::path &source,
                      const std::filesystem::path &output, double start_secs, double duration_secs);

// 16 kHz mono WAV of the audio of [start, start + duration) of a media file, written to `output`
// (the caller's own name: a failed run removes it). Throws Error "Failed to run ffmpeg: {}", or
// "ffmpeg failed to extract reference clip" followed by ": " and the failure's cause when its
// standard error tells one.
void ffmpeg_extract_clip_16k(const std::string &ffmpeg, const std::string &media,
                             const std::filesystem::path &output, double start_secs,
                             double duration_secs);

// MP3 of [start, end); a duration below 1 ms is raised to 1 ms.
void ffmpeg_clip_audio(const std::string &ffmpeg, const std::string &source, std::int64_t start_ms,
                       std::int64_t end_ms, const std::string &output);

// H.264/AAC MP4 of [start, end).
void ffmpeg_clip_video(const std::string &ffmpeg, const std::string &source, std::int64_t start_ms,
                       std::int64_t end_ms, const std::string &output);

// One still frame; a negative time seeks to 0.
void ffmpeg_grab_frame(const std::string &ffmpeg, const std::string &source, std::int64_t time_ms,
                       const std::string &output);

void ffmpeg_compress_wav_to_m4a(const std::string &ffmpeg, const std::filesystem::path &wav,
                                const std::filesystem::path &output);

// Splits a 16 kHz mono WAV into pieces of at most `max_secs`. When the WAV is not longer than
// that, answers the WAV itself at offset 0. Otherwise the pieces go to a new private folder in the
// system temporary folder; the caller owns the pieces and their folder.
std::vector<std::pair<double, std::filesystem::path>>
split_wav_into_chunks(const std::string &ffmpeg, const std::filesystem::path &wav, double max_secs);

// Length of a 16 kHz mono 16-bit WAV from its size alone.
double wav_pcm_duration_secs(const std::filesystem::path &wav);

// ---- audio re-synthesis and enhancement --------------------------------------------------------

// A time in seconds written as the shortest decimal that reads back as the same number (1.5, 0,
// 0.001).
std::string shortest_secs_arg(double secs);

// One piece of a re-synthesis as a uniform clip (44.1 kHz stereo 16-bit PCM WAV): the whole
// source, or [max(start, 0), +max(end - start, 1 ms)). Failures: "ffmpeg start: {}" and
// "ffmpeg clip failed: {}".
void ffmpeg_resynth_clip(const std::string &ffmpeg, const std::string &source, bool whole,
                         std::int64_t start_ms, std::int64_t end_ms,
                         const std::filesystem::path &output);
std::vector<std::string> resynth_clip_args(const std::string &source, bool whole,
                                           std::int64_t start_ms, std::int64_t end_ms,
                                           const std::string &output);

// One line of a concat-demuxer list: file '{path}' with each single quote written '\'', the path
// in its file argument form. Throws lumora::Error(bad_text) for a path that a list line cannot
// hold (not UTF-8, or with a line break).
std::string concat_list_line(const std::filesystem::path &clip, const char *bad_text);

// The encoder and container for a joined file, chosen by the lower-cased extension of `output`:
// "wav" 16-bit PCM, "m4a" or "aac" AAC at 192 kb/s, anything else (no extension included) MP3.
std::vector<std::string> joined_audio_encoding(const std::filesystem::path &output);

// The clips named in `list` joined into `output`, encoded by its extension; `media_secs` is the
// clips' length, for the time limit. Failures: "ffmpeg concat start: {}" and
// "ffmpeg concat failed: {}".
void ffmpeg_concat_audio(const std::string &ffmpeg, const std::filesystem::path &list,
                         double media_secs, const std::filesystem::path &output);

// A copy of `input` with its sound loudness-normalised (EBU R128 to -16 LUFS, range 11 LU, true
// peak -1.5 dBTP); with `video` the picture stream is copied unchanged. Failures:
// "ffmpeg failed to start: {}" and "ffmpeg error: {}".
void ffmpeg_loudnorm_copy(const std::string &ffmpeg, const std::string &input,
                          const std::filesystem::path &output, bool video);

// The arguments the routines pass, exposed so their forms can be checked without a run; the
// source becomes its file argument, `output` is placed as given.
std::vector<std::string> clip_audio_args(const std::string &source, std::int64_t start_ms,
                                         std::int64_t end_ms, const std::string &output);
std::vector<std::string> clip_video_args(const std::string &source, std::int64_t start_ms,
                                         std::int64_t end_ms, const std::string &output);
std::vector<std::string> grab_frame_args(const std::string &source, std::int64_t time_ms,
                                         const std::string &output);

// The probes: they run the prober on the blocking pool, wait for it and never fail; a path that
// is not a regular file, or a probe past its limit, answers none.
std::optional<double> probe_duration(const std::string &path);
std::optional<float> probe_fps(const std::string &path);
// Whether the prober reads an audio or a video stream in the file: false when it read the file
// and found neither (text, random bytes, an empty file), none when it could not answer (no
// prober, a probe past its limit, a path that is not a regular file).
std::optional<bool> probe_has_media_stream(const std::string &path);

// The parsing of the probers' answers.
std::optional<double> parse_duration_output(const std::string &text);
std::optional<float> parse_fps_output(const std::string &text);

} // namespace lumora::ffmpeg
