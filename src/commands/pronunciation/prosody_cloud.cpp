/*
 * Sends cue audio and learner takes to a cloud service and turns the answers into stored word
 * timings and pronunciation attempts. An analysis loads, normalises and sorts the chosen cues,
 * groups neighbours, cuts one slice per group from a cached WAV, and stores the words of a group
 * before the next one is sent, so a late failure keeps the earlier work. A comparison cuts the
 * line's audio from the video, submits it with the take as a job, waits, and builds the reply
 * first; storing the attempt comes last and its failures do not fail the command. The sort has to
 * precede the grouping, and the clip start used for the request must also be the offset used to
 * route the words back.
 */
#include "commands/pronunciation/prosody_cloud.hpp"

#include <algorithm>
#include <compare>
#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include <fmt/format.h>

#include "base/app.hpp"
#include "base/outside_files.hpp"
#include "base/private_temp_dir.hpp"
#include "base/random_id.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "commands/error.hpp"
#include "commands/records.hpp"
#include "commands/state.hpp"
#include "db/record_json.hpp"
#include "library/videos.hpp"
#include "media/binaries.hpp"
#include "media/ffmpeg.hpp"
#include "progress/learner_axes.hpp"
#include "progress/practice.hpp"
#include "pronunciation/recording_paths.hpp"
#include "speech/generation/cloud_jobs.hpp"
#include "speech/generation/generation.hpp"
#include "subtitles/cue_store.hpp"
#include "subtitles/word_rows.hpp"

namespace lumora::commands::prosody {
namespace fs = std::filesystem;
using prosody_api::AnalysisResult;
using prosody_api::PreparedWord;

namespace {

// Marked noreturn, so code after a guard that calls it can rely on the guarded condition.
[[noreturn]] void fail(const std::string &text) { throw CommandError::message(text); }

// The total order of 64-bit reals, so a NaN time cannot break a sort.
bool before(double a, double b) { return std::strong_order(a, b) < 0; }

// Reads four bytes, lowest first: 0x10 0x27 0x00 0x00 gives 10000. The unsigned char step stops a
// byte of 0x80 or more from being sign-extended over the higher bytes. The caller must make sure
// that `at + 4` does not pass the end.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void emit_progress(App &app, std::uint64_t done, std::uint64_t total) {
    try {
        nlohmann::ordered_json payload = ProsodyCardProgress{done, total};
        app.events().emit(kCardProgressEvent, payload);
    } catch (const std::exception &) {
        // the interface may be gone; the analysis goes on
    }
}

// A learner's take or a slice is uploaded whole; nothing the service takes is larger.
constexpr std::uint64_t kMaxUploadBytes = generation::kMaxUploadBytes;

// The text of a step's failure: its own message, or, for a task the pool did not complete, the
// label and the reason.
template <typename F>
std::optional<std::string> blocking_failure(const char *join_label, F &&work) {
    // Two catches tell the failures apart: the inner one keeps what the work threw, word for word,
    // and the outer one sees only what the pool itself throws and puts the label in front. An
    // empty result means the work finished.
    std::optional<std::string> own;
    try {
        runtime::run_blocking([&] {
            try {
                work();
            } catch (const std::exception &e) {
                own = e.what();
            }
        });
    } catch (const std::exception &e) {
        return fmt::format("{}: {}", join_label, e.what());
    }
    return own;
}

} // namespace

// ---- cue analysis ----------------------------------------------------------------------------

std::string normalize_cue_text(std::string_view text) {
    std::string out;
    std::string piece;
    // Writes the separator only between two pieces, so leading, trailing and repeated white space
    // leaves no trace: "  a \n b " becomes "a b", and a blank text becomes empty.
    auto flush = [&] {
        if (piece.empty())
            return;
        if (!out.empty())
            out += ' ';
        out += piece;
        piece.clear();
    };
    for (char32_t cp : utf8::code_points(text)) {
        if (utf8::is_white_space(cp))
            flush();
        else
            utf8::append(piece, cp);
    }
    // The last piece has no white space after it when the text ends in a word, so without this
    // call that word would be lost.
    flush();
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>>
group_cues_for_prosody(const std::vector<ProsodyCue> &cues, double max_gap_secs,
                       double max_span_secs) {
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    if (cues.empty())
        return groups;
    // The ranges cover every cue once, without holes. With a gap limit of 30 and a span limit of
    // 1500, cues at 0-5, 10-15 and 50-55 give [0, 2) and [2, 3), because 50 - 15 is over 30. A
    // single cue longer than the span limit still gets a range, since a cue is never split.
    std::size_t first = 0;
    for (std::size_t j = 1; j < cues.size(); ++j) {
        // Plain comparisons: a NaN difference never closes a group.
        if (cues[j].start - cues[j - 1].end > max_gap_secs ||
            cues[j].end - cues[first].start > max_span_secs) {
            groups.emplace_back(first, j);
            first = j;
        }
    }
    // The open range is closed here; the loop only closes a range when a later cue starts a new
    // one.
    groups.emplace_back(first, cues.size());
    return groups;
}

// The group must hold at least one cue. With 10 s of audio, a group from 0.1 to 2.0 gives start 0
// and duration 2.2, and one from 9.9 to 12 gives start 9.7 and duration 0.3.
ClipWindow clip_window(std::span<const ProsodyCue> group, double audio_secs) {
    const double start = std::max(group.front().start - kClipMarginSecs, 0.0);
    const double end = std::min(group.back().end + kClipMarginSecs, audio_secs);
    return {start, std::max(end - start, kMinClipSecs)};
}

nlohmann::json prosody_segments_json(std::span<const ProsodyCue> group, double clip_start,
                                     double clip_duration) {
    // nlohmann::json keeps keys sorted: "end", "start", "text".
    nlohmann::json out = nlohmann::json::array();
    // A cue at 12.0-14.5 in a clip starting at 11.8 is sent as 0.2-2.7. If the audio ends at 14.0
    // the clip lasts only 2.2 s, and the cue's end is cut to 2.2.
    for (const auto &c : group)
        out.push_back({{"start", std::max(c.start - clip_start, 0.0)},
                       {"end", std::min(c.end - clip_start, clip_duration)},
                       {"text", c.text}});
    return out;
}

std::size_t submitted_token_count(std::span<const ProsodyCue> cues) {
    std::size_t n = 0;
    for (const auto &c : cues) {
        // Reset for each cue, so the last word of one cue and the first of the next count as two:
        // "a b" and "c" make 3. A token begins wherever a non-blank follows a blank or the start
        // of the text.
        bool in_token = false;
        for (char32_t cp : utf8::code_points(c.text)) {
            const bool blank = utf8::is_white_space(cp);
            if (!blank && !in_token)
                ++n;
            in_token = !blank;
        }
    }
    return n;
}

std::size_t returned_word_count(const AnalysisResult &result) {
    // Counted on the raw reply, before routing drops the words that fall in no cue; otherwise the
    // comparison with the submitted count would mix up two different losses.
    std::size_t n = 0;
    for (const auto &s : result.segments)
        n += s.words.size();
    return n;
}

std::vector<std::vector<PreparedWord>> route_words_to_cues(const AnalysisResult &result,
                                                           std::span<const ProsodyCue> cues,
                                                           double offset_secs) {
    // Sized to the cues up front, so a cue without words still has an empty list and the caller
    // can use one index for both.
    std::vector<std::vector<PreparedWord>> out(cues.size());
    for (const auto &segment : result.segments)
        for (auto &word : prosody_api::flatten_segment_words(segment, offset_secs)) {
            // The midpoint settles words that straddle two cues: with cues 0-2 and 2-4, a word at
            // 1.9-2.3 has its middle at 2.1 and goes to the second. A middle of exactly 2.0 fits
            // both and goes to the first. A NaN middle fits none.
            const double mid = (word.start + word.end) / 2.0;
            for (std::size_t i = 0; i < cues.size(); ++i)
                if (cues[i].start <= mid && mid <= cues[i].end) {
                    out[i].push_back(std::move(word));
                    // Needed for more than speed: the word has just been moved from and must not
                    // be offered to a later cue.
                    break;
                }
        }
    // Words with equal starts keep the order in which the service returned them.
    for (auto &list : out)
        std::stable_sort(
            list.begin(), list.end(),
            [](const PreparedWord &a, const PreparedWord &b) { return before(a.start, b.start); });
    return out;
}

void to_json(nlohmann::ordered_json &j, const ProsodyCardProgress &p) {
    j = nlohmann::ordered_json::object();
    j["done"] = p.done;
    j["total"] = p.total;
}

// ---- the reference clip ----------------------------------------------------------------------

std::optional<std::size_t> wav_data_length(std::string_view b) {
    // Twelve bytes of file header and eight of a first chunk header are the least that can hold a
    // chunk, hence the 20.
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.size() < 20 || b.substr(8, 4) != "WAVE")
        return std::nullopt;
    std::size_t at = 12;
    // `at` never passes the end, because a chunk reaching beyond it stops the walk below; the
    // unsigned subtraction therefore cannot wrap.
    while (b.size() - at >= 8) {
        const std::string_view id = b.substr(at, 4);
        const std::uint64_t size = u32_at(b, at + 4);
        const std::size_t body = at + 8;
        // The size in the header is only a claim: a chunk that says 1000 with 200 bytes left
        // counts as 200.
        if (id == "data")
            return static_cast<std::size_t>(std::min<std::uint64_t>(size, b.size() - body));
        // Chunks are padded to an even length, so a body of 5 bytes is followed by the next chunk
        // after 6. The sum is made in 64 bits, where a size near the 32-bit limit cannot wrap
        // round to a small offset.
        const std::uint64_t next = body + size + (size % 2);
        if (next > b.size())
            break;
        at = static_cast<std::size_t>(next);
    }
    return std::nullopt;
}

std::string extract_segment_wav_16k(const std::string &video_path, std::int64_t start_ms,
                                    std::int64_t end_ms) {
    auto ffmpeg = ffmpeg::find_ffmpeg();
    if (!ffmpeg)
        throw Error(binaries::kFfmpegNotFound);
    const double start_secs = static_cast<double>(std::max<std::int64_t>(start_ms, 0)) / 1000.0;
    // An end at or before the start gives a span of zero, which is refused below as "empty
    // segment" before the converter is run.
    const std::int64_t span = end_ms > start_ms ? end_ms - start_ms : 0;
    const double duration_secs = static_cast<double>(span) / 1000.0;
    if (duration_secs <= 0.0)
        throw Error("empty segment");
    // A folder of this call's own: two comparisons never share the clip's name, and nobody can
    // plant or swap the file between the converter's write and our read.
    PrivateTempDir dir(temp_prefix::kReference);
    const fs::path out = dir.path() / ("shadow_compare_ref_" + random_id::uuid_v4() + ".wav");
    ffmpeg::ffmpeg_extract_clip_16k(*ffmpeg, video_path, out, start_secs, duration_secs);
    std::string bytes;
    // The whole clip is read into memory here because its folder lasts only as long as `dir`.
    try {
        bytes = outside_files::read_regular(out, kMaxUploadBytes);
    } catch (const Error &e) {
        throw Error("read reference clip: " + e.message());
    }
    // A file can be a well-formed WAV and still hold no sound, so the converter's success is not
    // enough; stopping here keeps a silent failure from being uploaded as a reference.
    const auto data = wav_data_length(bytes);
    if (!data || *data == 0)
        throw Error("reference clip is empty");
    return bytes;
}

// ---- comparison replies ----------------------------------------------------------------------

void to_json(nlohmann::ordered_json &j, const WordPhonemes &w) {
    j = nlohmann::ordered_json::object();
    j["text"] = w.text;
    auto phonemes = nlohmann::ordered_json::array();
    for (const auto &p : w.phonemes)
        phonemes.push_back(prosody_api::to_json(p));
    j["phonemes"] = std::move(phonemes);
    // Missing values are written as null and not left out, so the reader finds the same keys for
    // every word.
    j["expected_word"] =
        w.expected_word ? nlohmann::ordered_json(*w.expected_word) : nlohmann::ordered_json();
    j["align_confidence"] =
        w.align_confidence ? db::models::real(*w.align_confidence) : nlohmann::ordered_json();
}

nlohmann::json prosody_raw_json(const std::vector<WordPhonemes> &phoneme_breakdown,
                                const prosody_api::CompareReport &report) {
    // WordPhonemes converts only to the ordered JSON type, so the list goes through that first and
    // is then copied into the sorted one.
    nlohmann::ordered_json breakdown = phoneme_breakdown;
    // The sorted JSON type orders the keys of every level alphabetically.
    nlohmann::json raw = nlohmann::json::object();
    raw["phoneme_breakdown"] = nlohmann::json(breakdown);
    raw["report"] = nlohmann::json(prosody_api::to_json(report));
    raw["source"] = "prosody_compare";
    return raw;
}

ProsodyCompareResult ProsodyCompareResult::from_outcome(const prosody_api::CompareOutcome &o) {
    // Words that cannot be turned into a FidelityWord are left out, so the two lists may differ in
    // length from the service's and from each other.
    auto fidelity_words = [](const AnalysisResult &analysis) {
        std::vector<fidelity::FidelityWord> out;
        for (const auto &segment : analysis.segments)
            for (const auto &word : segment.words)
                if (auto w = fidelity::FidelityWord::from_prosody_word(word))
                    out.push_back(std::move(*w));
        return out;
    };
    ProsodyCompareResult r;
    r.report = o.comparison;
    r.fidelity = fidelity::FidelityResult::from_words(fidelity_words(o.reference),
                                                      fidelity_words(o.learner));
    // Phonemes are pooled over the whole take and not averaged word by word, so a longer word
    // weighs more: a word with 80 and 60 and another with 100 pass on three values, not 70 and
    // 100.
    std::vector<float> accuracies;
    for (const auto &segment : o.learner.segments)
        for (const auto &word : segment.words) {
            // A word without phonemes appears neither in the breakdown nor in the accuracy; it
            // does not count as zero.
            if (word.phonemes.empty())
                continue;
            r.phoneme_breakdown.push_back(
                {word.text, word.phonemes, word.expected_word, word.align_confidence});
            for (const auto &p : word.phonemes)
                accuracies.push_back(static_cast<float>(p.accuracy));
        }
    r.accuracy = learner_axes::mean(accuracies);
    return r;
}

void to_json(nlohmann::ordered_json &j, const ProsodyCompareResult &r) {
    j = nlohmann::ordered_json::object();
    j["report"] = prosody_api::to_json(r.report);
    j["fidelity"] = r.fidelity;
    j["phoneme_breakdown"] = r.phoneme_breakdown;
    // Null here tells the reader that the comparison succeeded but no attempt was stored for it.
    j["attempt_id"] =
        r.attempt_id ? nlohmann::ordered_json(*r.attempt_id) : nlohmann::ordered_json();
    j["accuracy"] = r.accuracy ? db::models::real32(*r.accuracy) : nlohmann::ordered_json();
}

void to_json(nlohmann::ordered_json &j, const PronunciationAttemptOut &a) {
    // An absent score becomes null, which keeps it apart from a real score of 0.
    auto score = [](const std::optional<float> &v) {
        return v ? db::models::real32(*v) : nlohmann::ordered_json();
    };
    j = nlohmann::ordered_json::object();
    j["id"] = a.id;
    j["accuracy_score"] = score(a.accuracy_score);
    j["fluency_score"] = score(a.fluency_score);
    j["completeness_score"] = score(a.completeness_score);
    j["pron_score"] = score(a.pron_score);
    j["display_text"] =
        a.display_text ? nlohmann::ordered_json(*a.display_text) : nlohmann::ordered_json();
    j["status"] = a.status;
    j["raw"] = nlohmann::ordered_json(a.raw);
}

// ---- commands --------------------------------------------------------------------------------

bool has_prosody_words(AppState &state, std::int64_t video_id) {
    return record_step([&] { return db::has_prosody_words(state.db, video_id); });
}

std::uint64_t run_subtitle_prosody_analysis(App &app, AppState &state, std::int64_t video_id,
                                            const std::string &video_path,
                                            const std::vector<std::int64_t> &subtitle_ids,
                                            const std::string &access_token,
                                            const std::optional<std::string> &whisper_model,
                                            const generation::CloudDeps &deps) {
    const std::string base = generation::base_url_or_fail();
    const std::string model = whisper_model.value_or("base");

    std::vector<ProsodyCue> cues;
    for (std::int64_t id : subtitle_ids) {
        auto cue = record_step([&] { return db::get_subtitle(state.db, id); });
        // One cue of another video fails the whole request, and does so before any audio is
        // prepared or sent.
        if (cue.video_id != video_id)
            fail("subtitle does not belong to this video");
        std::string text = normalize_cue_text(cue.text);
        // The negated comparison also rejects a NaN time. Skipped cues are not failures and are
        // not part of the total.
        if (text.empty() || !(cue.end_time > cue.start_time))
            continue;
        cues.push_back({std::move(text), cue.start_time, cue.end_time});
    }
    // Grouping measures gaps between neighbours, and the clip window takes its bounds from the
    // first and last cue, so both need this order whatever order the ids came in.
    std::stable_sort(cues.begin(), cues.end(), [](const ProsodyCue &a, const ProsodyCue &b) {
        return before(a.start, b.start);
    });

    const fs::path wav =
        record_step([&] { return generation::ensure_cached_16k_wav(app, video_path, video_id); });
    const double duration = record_step([&] { return ffmpeg::wav_pcm_duration_secs(wav); });
    // A cue that starts at or after the end of the audio has nothing to cut; one that starts
    // before the end and runs past it stays and is clamped later.
    std::erase_if(cues, [&](const ProsodyCue &c) { return !(c.start < duration); });
    // Covers an empty selection, cues that were all blank or without length, and cues that all lie
    // past the audio.
    if (cues.empty())
        fail("No analyzable text in the selected subtitles");
    auto ffmpeg = ffmpeg::find_ffmpeg();
    if (!ffmpeg)
        fail("ffmpeg not found");

    const auto groups = group_cues_for_prosody(cues, kMaxGapSecs, kMaxSpanSecs);
    // Progress counts cues, not groups: five cues in groups of three and two report 0/5, 3/5 and
    // 5/5.
    const std::uint64_t total = cues.size();
    std::uint64_t done = 0;
    emit_progress(app, done, total);
    prosody_api::ProsodyClient client(base, access_token);
    // Bounds kept from an earlier run on this video go with every request; when there are none,
    // the loop takes them from the first reply that brings some.
    std::optional<std::string> norm_bounds =
        record_step([&] { return db::get_prosody_norm_bounds(state.db, video_id); });
    // The slices go to a folder of this run's own, so overlapping analyses never share a name.
    PrivateTempDir dir = [] {
        // The lambda turns a failure to create the folder into a CommandError while `dir` itself
        // lives until the end of the run.
        try {
            return PrivateTempDir(temp_prefix::kProsody);
        } catch (const Error &e) {
            throw CommandError::message(e.message());
        }
    }();
    const long pid = static_cast<long>(::getpid());

    for (std::size_t i = 0; i < groups.size(); ++i) {
        // A view into `cues`, not a copy, so `cues` must stay unchanged while the loop runs.
        const auto group = std::span<const ProsodyCue>(cues).subspan(
            groups[i].first, groups[i].second - groups[i].first);
        const ClipWindow clip = clip_window(group, duration);
        const fs::path slice = dir.path() / fmt::format("prosody_card_{}_{}.wav", pid, i);

        AnalysisResult result;
        // Errors of the cut and of the request are both collected in `failure` and not thrown on,
        // so the slice is deleted in one place before the command gives up.
        std::optional<std::string> failure = blocking_failure("Task join error", [&] {
            ffmpeg::ffmpeg_slice_wav(*ffmpeg, wav, slice, clip.start, clip.duration);
        });
        if (!failure) {
            try {
                std::string segments;
                try {
                    // Serialising can throw, for instance when a cue's text is not valid UTF-8.
                    segments = prosody_segments_json(group, clip.start, clip.duration).dump();
                } catch (const std::exception &e) {
                    throw Error(std::string("segments serialize: ") + e.what());
                }
                std::string bytes;
                try {
                    bytes = outside_files::read_regular(slice, kMaxUploadBytes);
                } catch (const Error &e) {
                    throw Error("read slice: " + e.message());
                }
                result = client.analyze(std::move(bytes), model, segments, norm_bounds);
                // Metered once the service has answered and before the answer is checked, so a
                // reply refused for its word count is still counted, while a request that threw is
                // not.
                deps.meter({usage_reporter::Service::Runpod, clip.duration, 1, std::nullopt},
                           access_token);
                // The words of a group are stored only if the service returned as many as were
                // sent: for cues "a b" and "c" that is 3, and a reply of 4 fails the run before
                // anything of this group is written.
                const std::size_t submitted = submitted_token_count(group);
                const std::size_t returned = returned_word_count(result);
                if (submitted != returned)
                    throw Error(fmt::format(
                        "prosody pod returned {} words for {} submitted \u2014 it transcribed "
                        "instead of aligning (analyze-v2 unsupported; redeploy the pod)",
                        returned, submitted));
            } catch (const std::exception &e) {
                failure = e.what();
            }
        }
        std::error_code ec;
        // The error is ignored on purpose: a slice that cannot be deleted must not hide the real
        // failure or stop a good run.
        fs::remove(slice, ec);
        // Groups before this one are already stored, and the message says how far the run got,
        // such as "(analyzed 3/5 cards)".
        if (failure)
            fail(fmt::format("{} (analyzed {}/{} cards)", *failure, done, total));

        // The service's times count from the start of the slice; adding the clip's start puts them
        // back on the video's time line, where the cues are.
        auto routed = route_words_to_cues(result, group, clip.start);
        for (std::size_t k = 0; k < group.size(); ++k) {
            // A cue that received no words still makes the call below, with an empty list for its
            // span.
            std::vector<db::words::NewWord> words;
            words.reserve(routed[k].size());
            for (auto &w : routed[k])
                words.push_back(
                    {std::move(w.text), w.start, w.end, w.confidence, std::move(w.prosody_json)});
            record_step([&] {
                db::replace_words_in_span(state.db, video_id, db::words::secs_to_ms(group[k].start),
                                          db::words::secs_to_ms(group[k].end), words);
            });
            ++done;
        }
        emit_progress(app, done, total);

        // Only the first bounds are kept. They are stored for later runs and also used for the
        // remaining groups of this one; once set, later replies do not replace them.
        if (!norm_bounds && result.normalization) {
            std::string learned = prosody_api::norm_bounds_json(*result.normalization);
            record_step([&] { db::set_prosody_norm_bounds(state.db, video_id, learned); });
            norm_bounds = std::move(learned);
        }
    }
    return done;
}

ProsodyCompareResult run_subtitle_prosody_compare(App &app, AppState &state,
                                                  std::int64_t subtitle_id,
                                                  const std::string &audio_path,
                                                  const std::string &reference_text,
                                                  const std::optional<std::string> &access_token,
                                                  const generation::CloudDeps &deps) {
    // The take is read from the path the check resolved, never from the text given, so a link
    // swapped in after the check cannot make us upload another file.
    const fs::path take = [&] {
        try {
            return recording_paths::ensure_within(recording_paths::recordings_root(), audio_path);
        } catch (const Error &e) {
            throw CommandError::message(e.message());
        }
    }();
    auto cue = record_step([&] { return db::get_subtitle(state.db, subtitle_id); });
    // Truncated in the same way as in the local comparison, so both cut the same span for a cue.
    const auto start_ms = static_cast<std::int64_t>(cue.start_time * 1000.0);
    const auto end_ms = static_cast<std::int64_t>(cue.end_time * 1000.0);
    auto video = record_step([&] { return db::get_video_path(state.db, cue.video_id); });
    std::error_code ec;
    if (!video || video->empty() || !fs::exists(*video, ec))
        fail("source video not found for reference clip");
    // The service address and the token are checked before the clip is cut, so a learner who is
    // not signed in does not wait for the converter.
    const std::string base = generation::base_url_or_fail();
    if (!access_token || access_token->empty())
        fail("sign-in required for /v1/comparisons (no access token)");

    std::string reference;
    // The work fills `reference` through the capture, so it may be used only once no failure came
    // back.
    if (auto failure = blocking_failure("reference clip task", [&] {
            reference = extract_segment_wav_16k(*video, start_ms, end_ms);
        }))
        fail(*failure);
    std::string learner;
    try {
        learner = outside_files::read_regular(take, kMaxUploadBytes);
    } catch (const Error &e) {
        fail("read take wav: " + e.message());
    }

    prosody_api::ProsodyClient client(base, *access_token);
    auto submitted = record_step([&] {
        // Both recordings are moved into the request, so neither buffer may be read after this
        // call.
        return client.compare_submit(std::move(reference), std::move(learner), reference_text,
                                     false);
    });
    // No cancel flag: cancel_generation stops transcriptions, never a comparison.
    auto outcome = record_step([&] {
        return generation::await_cloud_job<prosody_api::CompareOutcome>(
            app.events(), client, prosody_api::JobKind::Comparisons, submitted.id,
            "Prosody comparison", "[Cloud] comparing your take to the reference\u2026", nullptr,
            deps.clock);
    });

    // The reply is complete from here on. Each step below that fails returns it as it stands, so a
    // storage problem never costs the learner the result of a finished job.
    ProsodyCompareResult result = ProsodyCompareResult::from_outcome(outcome);
    std::string raw;
    try {
        // Done before the insert because the row holds this text; if it cannot be made, no attempt
        // is stored and the id stays unset.
        raw = prosody_raw_json(result.phoneme_breakdown, result.report).dump();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[prosody-compare] serialize raw failed: %s\n", e.what());
        return result;
    }
    db::practice::PronunciationInput attempt;
    attempt.subtitle_id = subtitle_id;
    attempt.video_id = cue.video_id;
    attempt.language = "en";
    attempt.reference_text = reference_text;
    // The row keeps the path as the caller gave it, while the upload was read from the resolved
    // `take`.
    attempt.audio_path = audio_path;
    attempt.accuracy_score = result.accuracy;
    attempt.raw_json = std::move(raw);
    try {
        result.attempt_id = db::insert_pronunciation_attempt(state.db, attempt);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[prosody-compare] persist attempt failed: %s\n", e.what());
        return result;
    }
    // Written in a second step because it needs the id of the new row. If it fails, the attempt
    // stays stored without its fidelity and the reply still carries the id.
    std::string fidelity;
    try {
        fidelity = nlohmann::ordered_json(result.fidelity).dump();
    } catch (const std::exception &) {
        return result;
    }
    try {
        db::set_fidelity_json(state.db, *result.attempt_id, fidelity);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[prosody-compare] persist fidelity failed: %s\n", e.what());
    }
    return result;
}

std::uint64_t analyze_subtitle_prosody(App &app, AppState &state, std::int64_t video_id,
                                       std::string video_path,
                                       std::vector<std::int64_t> subtitle_ids,
                                       std::string access_token,
                                       std::optional<std::string> whisper_model) {
    // The commands differ from the run_ functions only in passing default CloudDeps, so a change
    // of behaviour belongs there and not here.
    return run_subtitle_prosody_analysis(app, state, video_id, video_path, subtitle_ids,
                                         access_token, whisper_model, generation::CloudDeps{});
}

ProsodyCompareResult subtitle_prosody_compare(App &app, AppState &state, std::int64_t subtitle_id,
                                              std::string audio_path, std::string reference_text,
                                              std::optional<std::string> access_token) {
    return run_subtitle_prosody_compare(app, state, subtitle_id, audio_path, reference_text,
                                        access_token, generation::CloudDeps{});
}

} // namespace lumora::commands::prosody
