/*
 * Makes subtitles by sending a video's audio to the analysis service and storing the cues that
 * come back. Both runs take the cached WAV, upload audio, wait in await_cloud_job, meter the
 * finished work, drop repeated cues and save. Transcription handles its pieces one after another
 * and joins their cues, while diarization uploads one compressed file and links cues to speakers
 * during the save. Saving comes after the last job has finished, so an earlier error or
 * cancellation leaves the stored track as it was. Each run passes its own cancel flag to the
 * extraction and to the wait.
 */
#include "speech/generation/cloud_generation.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "base/app.hpp"
#include "base/error.hpp"
#include "base/random_id.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cloud/cloud_config.hpp"
#include "media/ffmpeg.hpp"
#include "speech/generation/generation.hpp"
#include "speech/generation/job_cancel.hpp"
#include "subtitles/cue_store.hpp"

namespace lumora::commands::generation {
namespace fs = std::filesystem;
using prosody_api::JobKind;

namespace {

constexpr const char *kComputeCloud = "CLOUD \u00b7 GPU";

// Stage events are for display, so an exception from building or sending one is swallowed and does
// not end the run.
void emit_stage(App &app, const std::string &stage, Options options = {}) {
    try {
        nlohmann::ordered_json payload = WhisperStage{stage, std::move(options)};
        app.events().emit(kWhisperStageEvent, payload);
    } catch (const std::exception &) {
    }
}

void emit_line(App &app, const std::string &text) {
    try {
        app.events().emit(kWhisperLineEvent, nlohmann::json{{"text", text}});
    } catch (const std::exception &) {
    }
}

// Does not throw on a file system error, which matters because destructors below call it. A file
// that is already gone is no error either, so removing twice is harmless.
void remove_quietly(const fs::path &p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string read_whole(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    // A failed open may leave errno at zero, which would read as success in the error text; ENOENT
    // stands in then.
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category());
    std::ostringstream ss;
    // An empty file inserts no characters, which marks ss as failed but still yields an empty
    // string.
    ss << in.rdbuf();
    if (in.bad())
        throw std::system_error(EIO, std::generic_category());
    return std::move(ss).str();
}

// Stored with the cues of both runs, whichever model was requested.
constexpr const char *kCloudModelLabel = "cloud";

} // namespace

std::string base_url_or_fail() {
    auto base = cloud_config::prosody_base_url();
    if (!base)
        throw Error("Cloud prosody unavailable");
    return *base;
}

// For model "base" and 3 pieces this gives --model cloud:base, --endpoint, --chunks 3 and
// --compute. Keep --compute last: diarize_display_options inserts relative to it.
Options cloud_display_options(const std::string &model, const std::string &endpoint,
                              std::optional<std::size_t> pieces) {
    Options o{{"--model", "cloud:" + model}, {"--endpoint", endpoint}};
    if (pieces)
        o.emplace_back("--chunks", std::to_string(*pieces));
    o.emplace_back("--compute", kComputeCloud);
    return o;
}

Options diarize_display_options(const std::string &model, std::optional<std::uint32_t> speakers) {
    Options o = cloud_display_options(model, "/v1/diarizations", std::nullopt);
    // end() - 1 is the --compute entry, so --speakers lands just before it.
    o.insert(o.end() - 1, {"--speakers", speakers ? std::to_string(*speakers) : "auto"});
    return o;
}

void guard_non_empty_segments(const std::vector<subtitle_gen::GeneratedSubtitle> &segments,
                              const std::string &label) {
    // One cue with text is enough; an empty list falls through to the error like a list of blanks.
    for (const auto &s : segments)
        if (!utf8::trim(s.text).empty())
            return;
    throw Error(label + " returned no subtitles — the existing track was left unchanged");
}

void guard_diarize_duration(double secs) {
    // Exactly 7200 s still passes.
    if (secs > kMaxDiarizeSecs)
        throw Error("Media is too long for cloud diarization (max 2 hours)");
}

// The position in this list becomes the speaker number, so first appearance decides and the list
// is not sorted. Labels B, none, A, B give B, A.
std::vector<std::string>
speaker_labels_in_order(const std::vector<prosody_api::DiarizedSeg> &segs) {
    std::vector<std::string> out;
    for (const auto &s : segs) {
        if (!s.speaker)
            continue;
        if (std::find(out.begin(), out.end(), *s.speaker) == out.end())
            out.push_back(*s.speaker);
    }
    return out;
}

// Pairs cue ids with speaker entity ids by looking up the segment that holds the middle of each
// cue. A cue without such a segment, or whose segment has no speaker or no known entity, gets no
// pair.
std::vector<std::pair<std::int64_t, std::string>>
route_cue_entities(const std::vector<db::models::Subtitle> &cues,
                   const std::vector<prosody_api::DiarizedSeg> &segments,
                   const std::map<std::string, std::string> &entities) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    if (cues.empty() || segments.empty() || entities.empty())
        return out;
    for (const auto &cue : cues) {
        // Cues marked as edited are left out of the automatic assignment.
        if (cue.is_edited)
            continue;
        const double m = (cue.start_time + cue.end_time) * 0.5;
        for (const auto &seg : segments) {
            // The end is exclusive, so touching segments do not both match: a cue from 10 to 14 s
            // has its middle at 12 and belongs to 12-15, not to 9-12. A segment lacking either
            // time cannot match.
            if (!seg.start || !seg.end || !(*seg.start <= m && m < *seg.end))
                continue;
            if (seg.speaker) {
                auto it = entities.find(*seg.speaker);
                if (it != entities.end())
                    out.emplace_back(cue.id, it->second);
            }
            break; // the first containing segment alone decides
        }
    }
    return out;
}

std::vector<db::models::Subtitle>
run_cloud_transcription(App &app, const db::Database &db, std::int64_t video_id,
                        const std::string &video_path, const std::string &access_token,
                        const std::optional<std::string> &whisper_model, const CloudDeps &deps) {
    // A flag of this run's own: starting never clears the cancellation of another job.
    job_cancel::JobFlag job_flag;
    // The service address and ffmpeg are checked first, so a missing one fails before the slow
    // extraction.
    const std::string base = base_url_or_fail();
    const std::string model = whisper_model.value_or("base");
    auto ffmpeg = ffmpeg::find_ffmpeg();
    if (!ffmpeg)
        throw Error("ffmpeg not found");
    DockProgressClear dock(app);
    emit_stage(app, "extracting", cloud_display_options(model, "/v1/transcriptions", std::nullopt));
    // A usable WAV from an earlier run is reused; otherwise it is extracted here, and cancelling
    // ends that with an error.
    const fs::path wav = ensure_cached_16k_wav(app, video_path, video_id, job_flag.flag());

    auto pieces = runtime::run_blocking([&] {
        // deps.split is empty unless a caller sets it, and then the ffmpeg splitter runs. Either
        // way each piece is an offset in seconds with its path.
        return deps.split ? deps.split(*ffmpeg, wav, kCloudPieceSecs)
                          : ffmpeg::split_wav_into_chunks(*ffmpeg, wav, kCloudPieceSecs);
    });
    const std::size_t n = pieces.size();
    emit_stage(app, "transcribing", cloud_display_options(model, "/v1/transcriptions", n));

    // Pieces other than the cached WAV are ours to delete, with the private folder they are in.
    std::vector<fs::path> temporary;
    // The piece list can contain the cached WAV itself, which later runs reuse. Normalising makes
    // spellings such as a/./b.wav and a/b.wav compare equal.
    for (const auto &[offset, path] : pieces)
        if (path.lexically_normal() != wav.lexically_normal())
            temporary.push_back(path);
    // A destructor does the clean-up so that a failed upload, a cancellation or a failed save also
    // removes the pieces. It holds references, so both the list and wav must be declared before
    // it.
    struct Cleanup {
        std::vector<fs::path> &files;
        const fs::path &wav;
        ~Cleanup() {
            for (const auto &f : files) {
                remove_quietly(f);
                auto dir = f.parent_path();
                std::error_code ec;
                // While sibling pieces remain the folder is not empty and stays; it goes with the
                // last one. The folder of the cached WAV is excluded.
                if (dir != wav.parent_path() && fs::is_empty(dir, ec) && !ec)
                    fs::remove(dir, ec);
            }
        }
    } cleanup{temporary, wav};

    prosody_api::ProsodyClient client(base, access_token);
    std::vector<subtitle_gen::GeneratedSubtitle> segments;
    // Counts from 1 for the "1/3" shown to the user, hence the i - 1 in the index and in the
    // progress.
    for (std::size_t i = 1; i <= n; ++i) {
        const auto &[offset, path] = pieces[i - 1];
        const std::string of = std::to_string(i) + "/" + std::to_string(n);
        emit_line(app, "[Cloud] uploading chunk " + of);
        std::string bytes;
        try {
            bytes = read_whole(path);
        } catch (const std::exception &e) {
            throw Error(std::string("read chunk: ") + e.what());
        }
        // Shows the share already finished: with 4 pieces the values are 0, 0.25, 0.5 and 0.75.
        set_dock_progress(app, true, static_cast<double>(i - 1) / static_cast<double>(n));
        auto job = client.transcribe_submit(std::move(bytes), model);
        // Blocks until this piece is done, so the next one is uploaded afterwards. An error here
        // abandons the whole run, including cues already collected from earlier pieces.
        auto result = await_cloud_job<prosody_api::TranscriptResult>(
            app.events(), client, JobKind::Transcriptions, job.id, "Cloud transcription",
            "[Cloud] transcribing chunk " + of, job_flag.flag(), deps.clock);
        // The real length is metered, so a last piece of 400 s counts as 400; the full piece
        // length is the fallback when the file cannot be measured.
        double secs = kCloudPieceSecs;
        try {
            secs = ffmpeg::wav_pcm_duration_secs(path);
        } catch (const std::exception &) {
        }
        deps.meter({usage_reporter::Service::Runpod, secs, 1, std::nullopt}, access_token);
        // The offset goes along so that cue times can be placed on the time line of the whole
        // recording.
        auto cues = prosody_api::flatten_transcript_segments(result, offset);
        segments.insert(segments.end(), cues.begin(), cues.end());
    }

    emit_stage(app, "saving");
    // Runs on the joined list, so a cue repeated across the border of two pieces is caught as
    // well.
    segments = dedup_segments(segments);
    // The two empty arguments are the speakers and the routing callback, which plain transcription
    // does not have.
    db::save_generated_subtitles(
        db, video_id, segments, kCloudModelLabel, {}, {},
        [](const auto &usable) { guard_non_empty_segments(usable, "Cloud transcription"); });
    emit_stage(app, "done");
    // Read back from the database, so the caller gets the stored rows with their ids.
    return db::get_subtitles(db, video_id);
}

std::vector<db::models::Subtitle>
run_cloud_diarization(App &app, const db::Database &db, std::int64_t video_id,
                      const std::string &video_path, const std::string &access_token,
                      const std::optional<std::string> &whisper_model,
                      std::optional<std::uint32_t> num_speakers, const CloudDeps &deps) {
    // A flag of this run's own: starting never clears the cancellation of another job.
    job_cancel::JobFlag job_flag;
    const std::string base = base_url_or_fail();
    const std::string model = whisper_model.value_or("base");
    auto ffmpeg = ffmpeg::find_ffmpeg();
    if (!ffmpeg)
        throw Error("ffmpeg not found");
    emit_stage(app, "extracting", diarize_display_options(model, num_speakers));
    const fs::path wav = ensure_cached_16k_wav(app, video_path, video_id, job_flag.flag());
    // Measured on the WAV before compressing, so an overlong recording is refused without an
    // upload. The same value is metered later.
    const double secs = ffmpeg::wav_pcm_duration_secs(wav);
    guard_diarize_duration(secs);

    // Unique per run, so two diarizations of one video never share the upload file.
    const fs::path m4a =
        fs::temp_directory_path() / ("diarize_" + std::to_string(::getpid()) + "_" +
                                     std::to_string(video_id) + "_" + random_id::hex(4) + ".m4a");
    // Set up before ffmpeg writes the file, so a partial output of a failed compression is removed
    // too.
    struct Remove {
        fs::path p;
        ~Remove() { remove_quietly(p); }
    } remove_m4a{m4a};
    runtime::run_blocking([&] { ffmpeg::ffmpeg_compress_wav_to_m4a(*ffmpeg, wav, m4a); });

    prosody_api::ProsodyClient client(base, access_token);
    std::error_code ec;
    auto size = fs::file_size(m4a, ec);
    if (ec)
        throw Error("m4a stat: " + ec.message());
    // Checked on the compressed file, the one that is uploaded; exactly 104,857,600 bytes is
    // allowed.
    if (size > kMaxUploadBytes)
        throw Error("Audio file is too large to upload (over 100 MB)");
    emit_stage(app, "transcribing");
    emit_line(app, "[Cloud] uploading audio for speaker diarization");
    std::string bytes;
    try {
        bytes = read_whole(m4a);
    } catch (const std::exception &e) {
        throw Error(std::string("read m4a: ") + e.what());
    }
    // The lambda lets submitted be initialised from inside a try block. Any exception continues as
    // an Error with the same text.
    auto submitted = [&] {
        try {
            return client.diarize_submit(std::move(bytes), model, num_speakers);
        } catch (const std::exception &e) {
            remove_quietly(m4a);
            throw Error(e.what());
        }
    }();
    // The bytes are already sent, so the file goes now instead of staying on disk through a wait
    // that can last half an hour.
    remove_quietly(m4a);

    auto result = await_cloud_job<prosody_api::DiarizedTranscriptResult>(
        app.events(), client, JobKind::Diarizations, submitted.id, "Cloud diarization",
        "[Cloud] diarizing speakers", job_flag.flag(), deps.clock);
    deps.meter({usage_reporter::Service::Runpod, secs, 1, std::nullopt}, access_token);
    emit_stage(app, "saving");
    // result is read again below for the labels and the routing, so it must stay intact.
    auto cues = dedup_segments(prosody_api::flatten_diarized_segments(result));
    // The service's labels, in order of appearance, become "Speaker 1", "Speaker 2" ...
    const auto labels = speaker_labels_in_order(result.segments);
    std::vector<db::subtitles::SpeakerLabel> speakers;
    // speakers is built in the order of labels, which the index k in route relies on. The numbers
    // run 0, 137, 274, 51 (411 - 360) and first repeat after 360 speakers.
    for (std::size_t k = 1; k <= labels.size(); ++k)
        speakers.push_back(
            {"Speaker " + std::to_string(k), static_cast<std::int64_t>((k - 1) * 137 % 360)});
    // Called by the save with the stored cues and one optional id per speaker. A speaker without
    // an id is left out, so its cues stay unassigned. It captures labels and result by reference,
    // so both must live until the save returns.
    auto route = [&](const std::vector<db::models::Subtitle> &stored,
                     const std::vector<std::optional<std::string>> &ids) {
        std::map<std::string, std::string> entities;
        for (std::size_t k = 0; k < labels.size(); ++k)
            if (ids[k])
                entities.emplace(labels[k], *ids[k]);
        return route_cue_entities(stored, result.segments, entities);
    };
    // One transaction: a failure while naming the speakers keeps the previous cues too.
    db::save_generated_subtitles(
        db, video_id, cues, kCloudModelLabel, speakers, route,
        [](const auto &usable) { guard_non_empty_segments(usable, "Cloud diarization"); });
    emit_stage(app, "done");
    return db::get_subtitles(db, video_id);
}

} // namespace lumora::commands::generation
