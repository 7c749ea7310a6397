// The local subtitle pipeline, the speech-onset probe and the clean-up of segments.
#include "speech/generation/generation.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>

#include <unistd.h>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/app.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/private_temp_dir.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "db/unfinished.hpp"
#include "library/content_lang.hpp"
#include "library/videos.hpp"
#include "media/binaries.hpp"
#include "media/ffmpeg.hpp"
#include "media/source_key.hpp"
#include "platform/process.hpp"
#include "speech/engine.hpp"
#include "speech/generation/cloud_generation.hpp"
#include "speech/generation/job_cancel.hpp"
#include "speech/generation/whisper_events.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "speech/model_catalog/whisper_models.hpp"
#include "speech/stt.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/word_rows.hpp"

namespace lumora::commands::generation {
namespace fs = std::filesystem;

namespace {

constexpr double kEarlyStartSecs = 0.5;
constexpr double kMinOnsetSecs = 1.5;

// A private folder for one run's output files: the whisper program writes where we say, and a
// name in the shared temporary folder could be taken or planted by someone else. Concurrent runs
// never share it. Removed with everything in it when dropped, and by the exit when a termination
// request cuts the run off.
class RunDir {
  public:
    explicit RunDir(const char *what) : dir_(make(what)) {}
    const fs::path &path() const { return dir_->path(); }

  private:
    static std::unique_ptr<PrivateTempDir> make(const char *what) {
        try {
            return std::make_unique<PrivateTempDir>(temp_prefix::kWhisper);
        } catch (const Error &e) {
            // "temp dir: {reason}": the reason goes under this run's own label.
            std::string_view reason = e.what();
            if (const auto at = reason.find(": "); at != std::string_view::npos)
                reason.remove_prefix(at + 2);
            throw Error(fmt::format("{}: {}", what, reason));
        }
    }
    std::unique_ptr<PrivateTempDir> dir_;
};

void emit_stage(App &app, const std::string &stage,
                std::vector<std::pair<std::string, std::string>> options = {}) {
    try {
        nlohmann::ordered_json payload = WhisperStage{stage, std::move(options)};
        app.events().emit(kWhisperStageEvent, payload);
    } catch (const std::exception &) {
    }
}

void remove_quietly(const fs::path &p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A cached WAV counts only when it is a whole RIFF/WAVE file; the converter routine renames its
// output into place only after a successful run, and this catches anything else left there.
bool usable_wav(const fs::path &wav) {
    std::ifstream in(wav, std::ios::binary);
    if (!in)
        return false;
    char header[12] = {};
    in.read(header, sizeof header);
    return in.gcount() == 12 && std::memcmp(header, "RIFF", 4) == 0 &&
           std::memcmp(header + 8, "WAVE", 4) == 0;
}

fs::path processing_dir(std::int64_t video_id) {
    fs::path cache;
    try {
        cache = paths::cache_dir();
    } catch (const std::exception &e) {
        throw Error(std::string("Cannot resolve app cache dir: ") + e.what());
    }
    fs::path dir = cache / "media-cache" / std::to_string(video_id) / "processing";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw Error("Cannot create processing dir: " + ec.message());
    return dir;
}

constexpr const char *kWavExtension = ".wav";

// Extracts the WAV; a cancellation ends the converter at once (the routine removes its partial
// output) and fails with "GENERATION_CANCELLED". The WAVs of other files go once this one is in
// place.
void extract_wav(const std::string &ffmpeg, const std::string &video, const fs::path &wav,
                 const CancelFlag &cancel, std::function<void(double)> on_progress = {}) {
    remove_quietly(wav);
    std::function<bool()> stop;
    if (cancel)
        stop = [cancel] { return cancel->load(std::memory_order_acquire); };
    process::Output out;
    try {
        out = runtime::run_blocking([&] {
            return ffmpeg::ffmpeg_extract_16k_mono_wav_loudnorm(
                ffmpeg, video, utf8::lossy(wav.native()), stop, std::move(on_progress));
        });
    } catch (const process::Stopped &) {
        remove_quietly(wav);
        throw Error(kCancelled);
    } catch (const std::future_error &e) {
        throw Error(std::string("Task join error: ") + e.what());
    }
    if (!out.success()) {
        remove_quietly(wav);
        throw Error("ffmpeg error: " + ffmpeg::failure_cause(out));
    }
    source_key::remove_others(wav.parent_path(), kWavStem, kWavExtension, wav);
}

std::vector<srt::SrtEntry> read_srt(const fs::path &srt_path) {
    try {
        return srt::parse_srt(srt_path);
    } catch (const std::exception &e) {
        // The file is the recognizer's own: the learner has nothing to save in another encoding.
        if (std::string_view(e.what()) == srt::kNotUnicodeText)
            throw Error(std::string("Failed to parse SRT: ") + kRecognizerNotUnicode);
        throw Error(std::string("Failed to parse SRT: ") + e.what());
    }
}

std::vector<srt::SrtEntry> transcribe_pass(App &app, const job_cancel::Flag &cancel,
                                           std::optional<double> duration,
                                           const std::string &program,
                                           const std::vector<std::string> &args,
                                           const fs::path &srt_path) {
    remove_quietly(srt_path);
    process::ExitStatus st = run_whisper_once(duration, app, program, args, srt_path, cancel);
    // A crash or a failed run is an error, never an empty transcript.
    if (!st.success()) {
        remove_quietly(srt_path);
        throw Error("whisper exited with status: " + st.display());
    }
    return read_srt(srt_path);
}

std::string lower_text(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Lower case, ASCII punctuation removed, words joined by one space.
std::string normal_form(const std::string &text) {
    std::string lowered = lower_text(text);
    std::string kept;
    for (char c : lowered) {
        auto u = static_cast<unsigned char>(c);
        bool punct = (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) ||
                     (u >= 123 && u <= 126);
        if (!punct)
            kept.push_back(c);
    }
    std::string out;
    std::string word;
    for (char32_t cp : utf8::code_points(kept)) {
        if (utf8::is_white_space(cp)) {
            if (!word.empty()) {
                if (!out.empty())
                    out += ' ';
                out += word;
                word.clear();
            }
        } else {
            utf8::append(word, cp);
        }
    }
    if (!word.empty()) {
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

std::int64_t to_ms(double secs) { return static_cast<std::int64_t>(std::round(secs * 1000.0)); }

} // namespace

// ---- onset probe and clean-up -------------------------------------------------------------

std::optional<double> first_speechlike_start(const std::vector<srt::SrtEntry> &entries) {
    for (const auto &e : entries)
        for (char32_t cp : utf8::code_points(e.text))
            if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) ||
                u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER ||
                u_charType(static_cast<UChar32>(cp)) == U_LETTER_NUMBER ||
                u_charType(static_cast<UChar32>(cp)) == U_OTHER_NUMBER)
                return e.start;
    return std::nullopt;
}

std::optional<std::uint64_t> rerun_offset_ms(std::optional<double> onset) {
    if (!onset || !(*onset >= kMinOnsetSecs))
        return std::nullopt;
    // Rounded to the microsecond first, so 2.2345 s (stored as 2.23449999...) gives 1735 ms.
    double ms = std::round((*onset * 1000.0 - 500.0) * 1e6) / 1e6;
    return static_cast<std::uint64_t>(std::round(ms));
}

std::optional<std::string> find_vad_model(App &, bool ggml_only) {
    std::vector<fs::path> folders;
    try {
        folders.push_back(paths::executable_dir() / "resources" / "vad");
    } catch (const std::exception &) {
    }
    folders.push_back(model_catalog::models_dir());
    folders.push_back(paths::home_env() + "/whisper.cpp/models");
    folders.push_back("/opt/homebrew/share/whisper.cpp");
    // The whisper.cpp files first; then the ONNX file that the PocketSphinx companion runs,
    // which whisper.cpp's own program cannot read.
    static const char *const kNames[] = {"ggml-silero-v5.1.2.bin", "ggml-silero-v6.2.0.bin",
                                         "ggml-silero-v5.bin", "silero_vad_v5.onnx"};
    const std::size_t names = ggml_only ? 3 : 4;
    for (const auto &folder : folders)
        for (const char *name : std::span(kNames, names)) {
            std::error_code ec;
            if (fs::exists(folder / name, ec))
                return utf8::lossy((folder / name).native());
        }
    return std::nullopt;
}

std::optional<double> probe_speech_onset_secs(const std::string &program, const std::string &model,
                                              const std::string &vad_model, const std::string &wav,
                                              const std::string &language) {
    try {
        RunDir dir("probe folder");
        const std::string base =
            (dir.path() / fmt::format("vuverodiv_probe_{}", ::getpid())).string();
        const fs::path srt_path = base + ".srt";
        std::vector<std::string> args{"-m",         model,         "-f",
                                      wav,          "-t",          "8",
                                      "--language", language,      "--suppress-nst",
                                      "--vad",      "--vad-model", vad_model,
                                      "-d",         "90000",       "-osrt",
                                      "-of",        base};
        process::Output out = process::capture(program, args);
        if (!out.success())
            return std::nullopt;
        auto entries = srt::parse_srt(srt_path);
        if (entries.empty())
            return std::nullopt;
        return entries.front().start;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::vector<subtitle_gen::GeneratedSubtitle>
dedup_segments(const std::vector<subtitle_gen::GeneratedSubtitle> &cues) {
    std::vector<subtitle_gen::GeneratedSubtitle> kept;
    std::string kept_norm;
    for (const auto &cue : cues) {
        std::string norm = normal_form(cue.text);
        if (!kept.empty()) {
            const auto &last = kept.back();
            const std::int64_t s1 = to_ms(cue.start), e1 = to_ms(cue.end);
            const std::int64_t s0 = to_ms(last.start), e0 = to_ms(last.end);
            const bool same = norm == kept_norm;
            if (same && std::llabs(s1 - s0) < 50)
                continue;
            const std::int64_t overlap = std::min(e1, e0) - std::max(s1, s0);
            if (overlap > 0 && same) {
                std::int64_t shorter = std::max<std::int64_t>(std::min(e1 - s1, e0 - s0), 1);
                if (static_cast<double>(overlap) / static_cast<double>(shorter) > 0.5)
                    continue;
            }
        }
        kept.push_back(cue);
        kept_norm = std::move(norm);
    }
    return kept;
}

// ---- the pipeline -------------------------------------------------------------------------

fs::path cached_16k_wav_path(std::int64_t video_id, const std::string &video_path) {
    return processing_dir(video_id) /
           source_key::keyed_name(kWavStem, source_key::of(video_path), kWavExtension);
}

std::string ensure_cached_16k_wav(App &, const std::string &video_path, std::int64_t video_id,
                                  const CancelFlag &cancel) {
    auto ffmpeg = ffmpeg::find_ffmpeg();
    if (!ffmpeg)
        throw Error("ffmpeg not found");
    fs::path wav = cached_16k_wav_path(video_id, video_path);
    if (!usable_wav(wav))
        extract_wav(*ffmpeg, video_path, wav, cancel);
    return utf8::lossy(wav.native());
}

std::vector<db::models::Subtitle>
run_whisper_cli_pipeline(App &app, db::Database &db, const std::string &video_path,
                         std::int64_t video_id, const std::optional<std::string> &language) {
    // A flag of this run's own: starting it never revokes another run's cancellation.
    job_cancel::JobFlag job_flag;
    const job_cancel::Flag &cancel = job_flag.flag();

    std::optional<double> duration;
    try {
        if (auto v = db::get_video_by_id(db, video_id))
            duration = v->duration_secs;
    } catch (const std::exception &) {
        // Only the progress bar needs the duration.
    }
    DockProgressClear dock_guard(app);

    auto ffmpeg = ffmpeg::find_ffmpeg();
    if (!ffmpeg)
        throw Error(binaries::kFfmpegNotFound);

    // Any language the recognizer has is transcribed as asked, whatever its case or region; no
    // code settles on the video's language. A code naming no language is refused: transcribed as
    // the video's language instead, its cues would replace the track in a language nobody asked
    // for.
    std::string code;
    if (language && *language == "auto")
        code = "auto";
    else if (!language || language->empty())
        code = content_lang::resolve_for_video(db, video_id);
    else if (auto known = stt::recognizer_language(*language))
        code = std::move(*known);
    else
        throw Error(content_lang::unknown_code_text(*language));

    // A ggml model runs on whisper-cli; English without one on the PocketSphinx companion.
    const auto chosen = model_catalog::choose_transcriber(app, code);
    const std::string &model = chosen.model;
    const std::optional<std::string> program = chosen.program;
    const std::string model_name = model_catalog::model_display_name(model);

    const fs::path wav_path = cached_16k_wav_path(video_id, video_path);
    const std::string wav = utf8::lossy(wav_path.native());
    RunDir run_dir("Cannot create temporary folder");
    const std::string base =
        utf8::lossy((run_dir.path() / fmt::format("vuverodiv_srt_{}", ::getpid())).native());
    const fs::path srt_path = base + ".srt";

    auto args = build_whisper_args(model, wav, base, std::nullopt, code);
    emit_stage(app, "extracting", whisper_display_options(args, model_name, kComputeLabel));
    if (!usable_wav(wav_path)) {
        // The extraction of a long film takes a minute: the bar fills for it once, then again for
        // the transcription.
        std::function<void(double)> extracted;
        if (duration && *duration > 0)
            extracted = [&app, d = *duration](double secs) {
                set_dock_progress(app, true, secs / d);
            };
        extract_wav(*ffmpeg, video_path, wav_path, cancel, std::move(extracted));
    }

    if (cancel->load(std::memory_order_acquire))
        throw Error(kCancelled);
    emit_stage(app, "transcribing");
    auto entries = transcribe_pass(app, cancel, duration, *program, args, srt_path);

    // Speech placed at the very start may be music or silence read as words: probe where the
    // speech really begins and, when it is late, transcribe again from just before it.
    if (auto first = first_speechlike_start(entries); first && *first < kEarlyStartSecs) {
        if (auto vad = find_vad_model(app, !speech::is_model_dir(model))) {
            std::optional<double> onset;
            try {
                onset = runtime::run_blocking(
                    [&] { return probe_speech_onset_secs(*program, model, *vad, wav, code); });
            } catch (const std::exception &) {
            }
            if (auto offset = rerun_offset_ms(onset)) {
                logging::logger("lumora_lib::commands::generation")
                    ->info("speech begins at {:.3f} s: transcribing again from {} ms", *onset,
                           *offset);
                args = build_whisper_args(model, wav, base, offset, code);
                emit_stage(app, "transcribing",
                           whisper_display_options(args, model_name, kComputeLabel));
                entries = transcribe_pass(app, cancel, duration, *program, args, srt_path);
            }
        }
    }
    remove_quietly(srt_path);
    emit_stage(app, "saving");

    std::vector<subtitle_gen::GeneratedSubtitle> cues;
    cues.reserve(entries.size());
    for (const auto &e : entries)
        cues.push_back({e.text, std::nullopt, e.start, e.end});
    cues = dedup_segments(cues);
    // Nothing recognised (silence, a cut-short file, only cues too short to keep) never replaces
    // the track with nothing. Cues heard where the learner's own lines are still count: those
    // lines stay and the rest of the track is replaced.
    db::save_generated_subtitles(db, video_id, cues, model_name, {}, {}, [](const auto &usable) {
        guard_non_empty_segments(usable, "Local transcription");
    });
    emit_stage(app, "done");
    return db::get_subtitles(db, video_id);
}

void say_cut_off_transcriptions(App &app, const db::Database &db) {
    auto log = logging::logger("lumora");
    std::vector<nlohmann::json> cut;
    try {
        cut = db::unfinished::take_cut_off(db, kTranscriptionWork);
    } catch (const std::exception &e) {
        log->warn("transcriptions cut off by the last exit not read: {}", e.what());
        return;
    }
    for (const auto &item : cut) {
        const auto video_id = item.value("videoId", std::int64_t{0});
        const auto path = item.value("videoPath", std::string());
        log->warn("transcription of video {} ({}) was cut off by the last exit; its subtitles "
                  "were not made",
                  video_id, logging::escape_line_breaks(path));
        emit_stage(app, kInterruptedStage,
                   {{"videoId", std::to_string(video_id)}, {"video", path}});
    }
}

} // namespace lumora::commands::generation
