/*
 * Talks to the prosody service over HTTP: it builds multipart uploads, submits jobs, polls them
 * and turns replies and failures into records or readable messages. The submit methods build a
 * form and pass through submit_job and post_form to get a job id, which poll_job_raw then asks
 * about under the same JobKind. analyze skips the job step and gets its result in the upload's own
 * reply. Submitting and analyzing report failures by throwing Error, while polling returns them as
 * a PollFailure that says whether another try makes sense.
 */
#include "cloud/prosody_client.hpp"

#include <algorithm>
#include <cstdio>

#include "base/json_strict.hpp"
#include "base/random_id.hpp"
#include "base/utf8.hpp"
#include "cloud/compare_records.hpp"

namespace lumora::prosody_api {

// The result serves as the URL segment and as the prefix of error and log texts, so a changed word
// here changes the requested address too. With no default case, a compiler's switch warning can
// point out a newly added kind.
std::string_view path_segment(JobKind kind) {
    switch (kind) {
    case JobKind::Diarizations:
        return "diarizations";
    case JobKind::Transcriptions:
        return "transcriptions";
    case JobKind::Comparisons:
        return "comparisons";
    }
    return "";
}

// The wording for messages meant to be read by a person; submit_error and classify_poll_failure
// continue the sentence after it.
std::string_view label(JobKind kind) {
    switch (kind) {
    case JobKind::Diarizations:
        return "Cloud diarization";
    case JobKind::Transcriptions:
        return "Cloud transcription";
    case JobKind::Comparisons:
        return "Prosody comparison";
    }
    return "";
}

// ---- multipart -------------------------------------------------------------------------------

void MultipartForm::text(std::string name, std::string value) {
    // The two empty optionals make encode leave out the file name and the Content-Type line, which
    // marks the part as a plain field.
    parts.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
}

void MultipartForm::file(std::string name, std::string bytes, std::string file_name,
                         std::string content_type) {
    parts.push_back(
        {std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)});
}

// With boundary "b", a text part "language" of "en" becomes the line "--b", its
// Content-Disposition line, a blank line and "en"; the closing line "--b--" follows the last part.
// A form without parts is just that closing line.
std::string MultipartForm::encode(std::string_view boundary) const {
    std::string out;
    for (const auto &p : parts) {
        out += "--";
        out += boundary;
        out += "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.file_name)
            out += "; filename=\"" + *p.file_name + "\"";
        out += "\r\n";
        if (p.content_type)
            out += "Content-Type: " + *p.content_type + "\r\n";
        // This blank line ends the part's headers and is needed even when there is no
        // Content-Type.
        out += "\r\n";
        out += p.value;
        // This line break belongs to the next boundary, not to the value, so binary audio comes
        // out with its exact bytes.
        out += "\r\n";
    }
    out += "--";
    out += boundary;
    out += "--\r\n";
    return out;
}

// ---- wire records ----------------------------------------------------------------------------

namespace detail {

// Accepts either an object with type, code and message or a bare string. is_detail tells the two
// apart and is set only after all three fields were read; a bare string goes into text instead.
JobError parse_job_error(const nlohmann::json &j) {
    JobError e;
    if (j.is_object()) {
        try {
            e.type = def_string(j, "type");
            e.code = def_string(j, "code");
            e.message = def_string(j, "message");
            e.is_detail = true;
            return e;
        } catch (const ParseError &) {
            // not a detail record; a plain string is the only other form
        }
    }
    // An object whose fields had the wrong type also lands here and throws, so the half-filled
    // record from the attempt above is never returned.
    if (!j.is_string())
        throw ParseError("invalid job error");
    e.text = j.get<std::string>();
    return e;
}

} // namespace detail

JobSubmitted parse_job_submitted(const nlohmann::json &j) {
    // Checked first because find on a non-object just returns end(), and the reply would then be
    // reported as lacking its id.
    detail::object_of(j, "a submitted job");
    auto it = j.find("id");
    if (it == j.end())
        throw ParseError("missing field `id`");
    if (!it->is_string())
        throw ParseError(std::string("invalid type for `id`: ") + it->type_name() +
                         ", expected a string");
    JobSubmitted s;
    // The id is the one field a submission cannot do without, since polling builds its URL from
    // it.
    s.id = it->get<std::string>();
    s.status = detail::def_string(j, "status");
    s.queue_position = detail::opt_u32(j, "queue_position");
    return s;
}

// Times may be absent and are kept that way; flatten_transcript_segments later drops the segments
// that lack one.
void from_wire(const nlohmann::json &j, TranscriptResult &out) {
    detail::object_of(j, "a transcript");
    if (const auto *segs = detail::def_array(j, "segments"))
        for (const auto &s : *segs) {
            detail::object_of(s, "a segment");
            out.segments.push_back({detail::opt_f64(s, "start"), detail::opt_f64(s, "end"),
                                    detail::def_string(s, "text")});
        }
}

void from_wire(const nlohmann::json &j, DiarizedTranscriptResult &out) {
    detail::object_of(j, "a diarized transcript");
    if (const auto *segs = detail::def_array(j, "segments"))
        for (const auto &s : *segs) {
            detail::object_of(s, "a segment");
            out.segments.push_back({detail::opt_f64(s, "start"), detail::opt_f64(s, "end"),
                                    detail::def_string(s, "text"),
                                    detail::opt_string(s, "speaker")});
        }
    // The list of names is read apart from the segments, and nothing checks that a segment's
    // speaker appears in it.
    if (const auto *sp = detail::def_array(j, "speakers"))
        for (const auto &name : *sp) {
            // One entry that is not a string, null included, rejects the whole transcript.
            if (!name.is_string())
                throw ParseError(std::string("invalid type for `speakers`: ") + name.type_name() +
                                 ", expected a string");
            out.speakers.push_back(name.get<std::string>());
        }
}

// ---- texts -----------------------------------------------------------------------------------

std::string capped(std::string_view text) {
    std::string_view t = utf8::trim_ascii(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted: "é" has
        // two bytes but counts once.
        if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
            // The cut falls just before the 241st character starts, so none is split. A text of
            // exactly 240 characters never gets here and is returned without the ellipsis.
            if (chars == 240)
                return std::string(t.substr(0, i)) + "\u2026";
            ++chars;
        }
    }
    return std::string(t);
}

// Looks for error.message first, then for a top-level detail: {"error":{"message":"bad"}} gives
// "bad". Anything else, such as a detail that is a list or a body that is not JSON, comes back
// whole, so callers cap the result.
std::string detail_of(std::string_view body) {
    auto j = json_strict::parse_or_discarded(body);
    if (!j.is_discarded() && j.is_object()) {
        auto e = j.find("error");
        if (e != j.end() && e->is_object()) {
            auto m = e->find("message");
            if (m != e->end() && m->is_string())
                return m->get<std::string>();
        }
        auto d = j.find("detail");
        if (d != j.end() && d->is_string())
            return d->get<std::string>();
    }
    return std::string(body);
}

std::string transport_error(std::string_view context, const std::exception &e,
                            std::string_view url) {
    std::string text = e.what();
    // An empty url must be skipped: find would match it at 0 each time, and erasing nothing would
    // loop forever.
    if (!url.empty()) {
        // Each search starts again from the beginning, because an erasure can join the text around
        // it into a new match.
        for (auto pos = text.find(url); pos != std::string::npos; pos = text.find(url))
            text.erase(pos, url.size());
    }
    return std::string(context) + ": " + text;
}

// A 404 here means the service itself is not there, as no job exists yet; classify_poll_failure
// reads the same status differently.
std::string submit_error(JobKind kind, int status, std::string_view body) {
    std::string lab(label(kind));
    switch (status) {
    case 404:
        return lab + " service is unavailable (starting up or not yet deployed) — try again in a "
                     "minute";
    case 413: {
        // The label is lowered because it now stands mid-sentence: "Audio file is too large for
        // cloud diarization". tolower takes an unsigned char, since a negative char would be
        // undefined behaviour.
        std::string lower = lab;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return "Audio file is too large for " + lower;
    }
    case 422:
        return lab + " rejected the audio: " + capped(detail_of(body));
    case 429:
        return lab + " is busy — try again in a minute";
    case 503:
        return lab + " is not configured on the server";
    default:
        return std::string(path_segment(kind)) + " API " + http::status_text(status) + ": " +
               capped(body);
    }
}

// The first field of the result is true when the failure may pass and polling can go on, and false
// when the job should be given up.
PollFailure classify_poll_failure(JobKind kind, std::optional<std::uint16_t> status,
                                  std::string_view body) {
    // No status means no answer came, and body then holds the finished transport text, so it is
    // passed on uncapped.
    if (!status)
        return {true, std::string(body)};
    const int st = *status;
    std::string path(path_segment(kind));
    if (st == 404) {
        // An empty or blank 404 counts as the proxy's, which says nothing about the job, so it is
        // transient. A 404 with a body is taken as the service no longer knowing the job, and that
        // is final.
        if (utf8::trim_ascii(body).empty())
            return {true, path + " poll: empty 404 from the proxy (pod unreachable)"};
        return {false, std::string(label(kind)) + " job expired or was lost — please try again"};
    }
    std::string text = path + " poll API " + std::to_string(st) + ": " + capped(detail_of(body));
    // So 408, 429 and 503 allow another try, while 400 or 401 would only repeat and end the
    // polling.
    bool transient = st == 408 || st == 429 || (st >= 500 && st <= 599);
    return {transient, std::move(text)};
}

// ---- results into cues -----------------------------------------------------------------------

std::vector<subtitle_gen::GeneratedSubtitle>
flatten_transcript_segments(const TranscriptResult &result, double offset) {
    std::vector<subtitle_gen::GeneratedSubtitle> out;
    for (const auto &s : result.segments) {
        // This tests whether a time is present, not its value, so a segment starting at 0.0 is
        // kept.
        if (!s.start || !s.end)
            continue;
        // The offset shifts times measured within a clip: with an offset of 30, a segment from 1.5
        // to 2.0 becomes 31.5 to 32.0.
        out.push_back({std::string(utf8::trim_ascii(s.text)), std::nullopt, *s.start + offset,
                       *s.end + offset});
    }
    return out;
}

// Works like the transcript version but without an offset; the speaker of a segment is not carried
// into the cue.
std::vector<subtitle_gen::GeneratedSubtitle>
flatten_diarized_segments(const DiarizedTranscriptResult &result) {
    std::vector<subtitle_gen::GeneratedSubtitle> out;
    for (const auto &s : result.segments) {
        if (!s.start || !s.end)
            continue;
        out.push_back({std::string(utf8::trim_ascii(s.text)), std::nullopt, *s.start, *s.end});
    }
    return out;
}

// ---- the client ------------------------------------------------------------------------------

ProsodyClient::ProsodyClient(std::string base_url, std::string token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {
    // Paths are appended starting with "/v1/", so a slash left at the end of the base would be
    // doubled.
    while (!base_url_.empty() && base_url_.back() == '/')
        base_url_.pop_back();
}

// Uploads have no overall limit (a take or a clip of any length must get through), so a peer that
// stops reading or answering is ended by the low-speed limit instead. An analysis answers only
// after the service's work on up to 1500 s of audio, so its silence may last longer.
static constexpr http::Timeouts kUploadTimeouts{
    std::chrono::seconds(10), std::chrono::milliseconds(0), std::chrono::seconds(300)};
// Differs from the upload limits only in the last value: 900 s of silence are allowed instead of
// 300.
static constexpr http::Timeouts kAnalysisTimeouts{
    std::chrono::seconds(10), std::chrono::milliseconds(0), std::chrono::seconds(900)};
// A poll sends no audio and just asks how a job stands, so unlike an upload it has an overall
// limit, 30 s.
static constexpr http::Timeouts kPollTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

// POSTs a form with the bearer token; throws the transport text of `context` when no answer comes.
static http::Response post_form(const std::string &url, const std::string &token,
                                const MultipartForm &form, const std::string &context,
                                http::Timeouts timeouts = kUploadTimeouts) {
    // The bearer token is the learner's sign-in: never over plain HTTP to another machine.
    if (!http::is_secure_or_loopback(url))
        throw Error(context + ": refusing to send credentials over plain HTTP");
    // A fresh random boundary makes it very unlikely that the audio bytes contain it. The header
    // and encode must use the same string, or the server could not find the parts.
    const std::string boundary = "lumora-" + random_id::hex(16);
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token},
                   {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.body = form.encode(boundary);
    req.timeouts = timeouts;
    try {
        // An HTTP error status is not an exception here: it comes back as a response, and each
        // caller words its own message for it.
        return http::perform(req);
    } catch (const std::exception &e) {
        throw Error(transport_error(context, e, url));
    }
}

// Shared by the three kinds of job. It returns only once the service has accepted the form and
// named a job; every other outcome throws Error.
JobSubmitted ProsodyClient::submit_job(JobKind kind, const MultipartForm &form) const {
    const std::string path(path_segment(kind));
    const std::string url = base_url_ + "/v1/" + path;
    http::Response res = post_form(url, token_, form, path + " request");
    if (res.success()) {
        try {
            return parse_job_submitted(parse_reply(res.body));
        } catch (const ParseError &e) {
            // Reached when the status was a success but the reply could not be read or had no id,
            // so there is nothing to poll with.
            throw Error(transport_error(path + " submit parse", e, url));
        }
    }
    // The log line carries the status and the redacted body, while the exception below carries the
    // wording for the user.
    std::fprintf(stderr, "[%s submit] %s: %s\n", path.c_str(),
                 http::status_text(res.status).c_str(), http::redact_text(res.body).c_str());
    throw Error(submit_error(kind, res.status, res.body));
}

// The result arrives in the reply to the upload, with no job to poll, which is why this call uses
// the longer analysis limits.
AnalysisResult ProsodyClient::analyze(std::string wav, const std::string &whisper_model,
                                      const std::optional<std::string> &segments,
                                      const std::optional<std::string> &norm_bounds) const {
    const std::string url = base_url_ + "/v1/analyses";
    http::Response res =
        post_form(url, token_, analysis_form(std::move(wav), whisper_model, segments, norm_bounds),
                  "prosody request", kAnalysisTimeouts);
    if (res.success()) {
        try {
            return parse_analysis_result(res.body);
        } catch (const ParseError &e) {
            throw Error(transport_error("prosody parse", e, url));
        }
    }
    std::fprintf(stderr, "[prosody] %s: %s\n", http::status_text(res.status).c_str(),
                 http::redact_text(res.body).c_str());
    throw Error("prosody API " + http::status_text(res.status) + ": " + capped(res.body));
}

MultipartForm ProsodyClient::comparison_form(std::string reference_wav, std::string learner_wav,
                                             const std::string &text, bool synced_audio) {
    MultipartForm f;
    f.file("reference_file", std::move(reference_wav), "reference.wav", "audio/wav");
    f.file("learner_file", std::move(learner_wav), "learner.wav", "audio/wav");
    f.text("text", text);
    f.text("whisper_model", "base");
    f.text("language", "en");
    // Form fields are text, so the flag travels as the word "true" or "false".
    f.text("synced_audio", synced_audio ? "true" : "false");
    return f;
}

MultipartForm ProsodyClient::analysis_form(std::string wav, const std::string &whisper_model,
                                           const std::optional<std::string> &segments,
                                           const std::optional<std::string> &norm_bounds) {
    // Starts from the transcription form, so a field changed there changes analyses as well.
    MultipartForm f = transcription_form(std::move(wav), whisper_model);
    // An absent option leaves its field out entirely, which the service can tell from an empty
    // one.
    if (segments)
        f.text("segments", *segments);
    if (norm_bounds)
        f.text("norm_bounds", *norm_bounds);
    return f;
}

JobSubmitted ProsodyClient::compare_submit(std::string reference_wav, std::string learner_wav,
                                           const std::string &text, bool synced_audio) const {
    // The recordings are moved all the way into the form, so their audio is not copied on the way.
    return submit_job(
        JobKind::Comparisons,
        comparison_form(std::move(reference_wav), std::move(learner_wav), text, synced_audio));
}

MultipartForm ProsodyClient::transcription_form(std::string wav, const std::string &whisper_model) {
    MultipartForm f;
    f.file("file", std::move(wav), "audio.wav", "audio/wav");
    f.text("whisper_model", whisper_model);
    f.text("language", "en");
    return f;
}

MultipartForm ProsodyClient::diarization_form(std::string m4a, const std::string &whisper_model,
                                              std::optional<std::uint32_t> num_speakers) {
    MultipartForm f;
    f.file("file", std::move(m4a), "audio.m4a", "audio/mp4");
    f.text("whisper_model", whisper_model);
    f.text("language", "en");
    // Given 2, the field "num_speakers" is sent as "2"; without a number it is left out.
    if (num_speakers)
        f.text("num_speakers", std::to_string(*num_speakers));
    return f;
}

JobSubmitted ProsodyClient::transcribe_submit(std::string wav,
                                              const std::string &whisper_model) const {
    return submit_job(JobKind::Transcriptions, transcription_form(std::move(wav), whisper_model));
}

JobSubmitted ProsodyClient::diarize_submit(std::string m4a, const std::string &whisper_model,
                                           std::optional<std::uint32_t> num_speakers) const {
    return submit_job(JobKind::Diarizations,
                      diarization_form(std::move(m4a), whisper_model, num_speakers));
}

// Asks once about a job and never waits or retries itself. The first part of the result holds the
// reply and the second the failure, and each return fills just one of them.
RawPoll ProsodyClient::poll_job_raw(JobKind kind, const std::string &job_id) const {
    const std::string path(path_segment(kind));
    const std::string url = base_url_ + "/v1/" + path + "/" + job_id;
    // Marked as final, because the address stays the same and another try would be refused again.
    if (!http::is_secure_or_loopback(url))
        return {std::nullopt,
                PollFailure{false, path + " poll request: refusing to send credentials over "
                                          "plain HTTP"}};
    http::Request req;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token_}};
    req.timeouts = kPollTimeouts;
    http::Response res;
    try {
        res = http::perform(req);
    } catch (const std::exception &e) {
        // No answer came, so the status is passed as absent and the failure counts as transient.
        return {std::nullopt,
                classify_poll_failure(kind, std::nullopt,
                                      transport_error(path + " poll request", e, url))};
    }
    if (res.success()) {
        try {
            // A comparison's dimensions are a map of names the service may repeat.
            return {parse_reply(res.body, kind == JobKind::Comparisons ? &kRepeatableDimensionsPath
                                                                       : nullptr),
                    std::nullopt};
        } catch (const ParseError &e) {
            // An unreadable reply under a success status is treated as transient, so one garbled
            // answer does not give up a job that may still be running.
            return {std::nullopt, PollFailure{true, transport_error(path + " poll parse", e, url)}};
        }
    }
    std::fprintf(stderr, "[%s poll] %s: %s\n", path.c_str(), http::status_text(res.status).c_str(),
                 http::redact_text(res.body).c_str());
    return {std::nullopt,
            classify_poll_failure(kind, static_cast<std::uint16_t>(res.status), res.body)};
}

} // namespace lumora::prosody_api
