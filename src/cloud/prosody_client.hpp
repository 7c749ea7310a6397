/*
 * Describes how a speech job travels to the analysis service and back. A form goes out through
 * submit_job or a kind-specific submit call, and the id that comes back is what poll_job_raw needs
 * for its status requests. The raw JSON of a poll becomes a typed JobStatus in parse_job_status,
 * which classify_poll turns into pending, done or failed; a poll without JSON carries a
 * PollFailure instead. The analyze call stands outside this cycle and answers its result directly.
 */
#pragma once
// Client of the maker's analysis service: job submission as multipart forms, status requests, the
// classification of every reply and failure, and the texts the learner sees from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cloud/prosody_records.hpp"
#include "http/client.hpp"
#include "subtitles/generated.hpp"

namespace lumora::prosody_api {

enum class JobKind : std::uint8_t { Diarizations = 0, Transcriptions = 1, Comparisons = 2 };
std::string_view path_segment(JobKind kind);
std::string_view label(JobKind kind);

// ---- multipart forms -----------------------------------------------------------------------

struct FormPart {
    std::string name;
    std::string value;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};
struct MultipartForm {
    std::vector<FormPart> parts;
    void text(std::string name, std::string value);
    void file(std::string name, std::string bytes, std::string file_name, std::string content_type);
    // The body with `boundary`; the content type to send is "multipart/form-data; boundary=...".
    std::string encode(std::string_view boundary) const;
};

// ---- wire records ----------------------------------------------------------------------------

struct JobSubmitted {
    std::string id;
    std::string status;
    std::optional<std::uint32_t> queue_position;
};
JobSubmitted parse_job_submitted(const nlohmann::json &j);

struct JobError {
    // Decides which member into_message answers: message when true, text when false. The type and
    // code do not reach that text.
    bool is_detail = false;
    std::string text; // the plain string
    std::string type, code, message;
    std::string into_message() const { return is_detail ? message : text; }
};

// One status reply before it is judged. T is the result record of the job kind; status stays a
// plain string, so an unknown word is still readable here and is refused later, in classify_poll.
template <typename T> struct JobStatus {
    std::string status;
    std::optional<std::uint32_t> queue_position;
    std::optional<T> result;
    std::optional<JobError> error;
};

struct TranscriptSeg {
    std::optional<double> start, end;
    std::string text;
};
struct TranscriptResult {
    std::vector<TranscriptSeg> segments;
};
struct DiarizedSeg {
    std::optional<double> start, end;
    std::string text;
    std::optional<std::string> speaker;
};
struct DiarizedTranscriptResult {
    std::vector<DiarizedSeg> segments;
    std::vector<std::string> speakers;
};
void from_wire(const nlohmann::json &j, TranscriptResult &out);
void from_wire(const nlohmann::json &j, DiarizedTranscriptResult &out);

namespace detail {
JobError parse_job_error(const nlohmann::json &j);
} // namespace detail

// T must be default-constructible and have a from_wire overload, which is how one reader serves
// several result types. The reply is taken whole or not at all: a throw from one field, even from
// the result of a job marked failed, leaves the caller without a status.
template <typename T> JobStatus<T> parse_job_status(const nlohmann::json &j) {
    detail::object_of(j, "a job status");
    JobStatus<T> s;
    // A missing status reads as an empty string, which passes here and is refused by classify_poll
    // as unknown.
    s.status = detail::def_string(j, "status");
    s.queue_position = detail::opt_u32(j, "queue_position");
    // The member helper treats a JSON null like a missing key, so a pending job may send "result":
    // null without from_wire being handed the null.
    if (const auto *r = detail::member(j, "result")) {
        T value;
        from_wire(*r, value);
        s.result = std::move(value);
    }
    if (const auto *e = detail::member(j, "error"))
        s.error = detail::parse_job_error(*e);
    return s;
}

// ---- classification --------------------------------------------------------------------------

struct PollFailure {
    bool transient = false;
    std::string text;
};

// The verdict on one status. The kind says which other member matters: position while pending (it
// may be absent even then), result when done, text when failed.
template <typename T> struct JobPoll {
    enum class Kind { Pending, Done, Failed } kind = Kind::Pending;
    std::optional<std::uint32_t> position;
    std::optional<T> result;
    std::string text;
};

// Throws Error with the text for a status that cannot be acted upon.
template <typename T> JobPoll<T> classify_poll(JobKind kind, JobStatus<T> status) {
    // Two status words lead to each outcome. For example, "queued" with queue_position 3 gives
    // Pending with position 3, while "failed" without an error gives Failed with the label
    // followed by " failed".
    JobPoll<T> p;
    const std::string &st = status.status;
    if (st == "queued" || st == "running") {
        p.kind = JobPoll<T>::Kind::Pending;
        p.position = status.queue_position;
    } else if (st == "done" || st == "succeeded") {
        // A done job without a result would leave the caller with an empty optional, so it throws
        // here; Kind::Done from this function therefore means that result is set.
        if (!status.result)
            throw Error(std::string(path_segment(kind)) +
                        " job reported success but returned no result");
        p.kind = JobPoll<T>::Kind::Done;
        p.result = std::move(status.result);
    } else if (st == "failed" || st == "error") {
        p.kind = JobPoll<T>::Kind::Failed;
        // An error whose message is empty counts like no error at all, so a failed job still gets
        // a non-empty text.
        std::string msg = status.error ? status.error->into_message() : std::string();
        p.text = msg.empty() ? std::string(label(kind)) + " failed" : msg;
    } else {
        throw Error(std::string(path_segment(kind)) + " job reported unknown status: " + st);
    }
    return p;
}

PollFailure classify_poll_failure(JobKind kind, std::optional<std::uint16_t> status,
                                  std::string_view body);
std::string submit_error(JobKind kind, int status, std::string_view body);
std::string transport_error(std::string_view context, const std::exception &e,
                            std::string_view url);
std::string detail_of(std::string_view body);
// Trimmed; over 240 characters cut to 240 followed by "…".
std::string capped(std::string_view text);

// ---- results into cues -----------------------------------------------------------------------

std::vector<subtitle_gen::GeneratedSubtitle>
flatten_transcript_segments(const TranscriptResult &result, double offset);
std::vector<subtitle_gen::GeneratedSubtitle>
flatten_diarized_segments(const DiarizedTranscriptResult &result);

// ---- the client ------------------------------------------------------------------------------

// Either a status body that is JSON or a failure; reading it into the job's record is the wait
// loop's (a record it cannot read is a transient "poll parse" failure there).
struct RawPoll {
    // Kept as untyped JSON: the record type depends on the job kind, which this non-template
    // struct does not know.
    std::optional<nlohmann::json> status;
    std::optional<PollFailure> failure;
};

class ProsodyClient {
  public:
    ProsodyClient(std::string base_url, std::string token);
    const std::string &base_url() const { return base_url_; }

    // Throws Error with the learner-facing text.
    JobSubmitted submit_job(JobKind kind, const MultipartForm &form) const;
    // Audio is taken by value, so a caller that no longer needs the bytes can move them in and
    // avoid copying a large buffer.
    JobSubmitted transcribe_submit(std::string wav, const std::string &whisper_model) const;
    JobSubmitted diarize_submit(std::string m4a, const std::string &whisper_model,
                                std::optional<std::uint32_t> num_speakers) const;
    JobSubmitted compare_submit(std::string reference_wav, std::string learner_wav,
                                const std::string &text, bool synced_audio) const;
    // The one synchronous request: no job, no retry.
    AnalysisResult analyze(std::string wav, const std::string &whisper_model,
                           const std::optional<std::string> &segments,
                           const std::optional<std::string> &norm_bounds) const;

    RawPoll poll_job_raw(JobKind kind, const std::string &job_id) const;

    static MultipartForm transcription_form(std::string wav, const std::string &whisper_model);
    static MultipartForm diarization_form(std::string m4a, const std::string &whisper_model,
                                          std::optional<std::uint32_t> num_speakers);
    static MultipartForm comparison_form(std::string reference_wav, std::string learner_wav,
                                         const std::string &text, bool synced_audio);
    static MultipartForm analysis_form(std::string wav, const std::string &whisper_model,
                                       const std::optional<std::string> &segments,
                                       const std::optional<std::string> &norm_bounds);

  private:
    std::string base_url_;
    std::string token_;
};

} // namespace lumora::prosody_api
