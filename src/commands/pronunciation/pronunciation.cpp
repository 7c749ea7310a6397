/*
 * Scores a recorded take against a reference text through the cloud speech service and keeps the
 * outcome as an attempt row in the database. The cue path and the card path share the helpers of
 * the prosody namespace and use them in the same order: confine the path, pick credentials, check
 * that the file exists, load the audio, build the client, call the service. The cue path fails
 * when the row cannot be stored, while the card path treats storing as optional and adds a
 * suggested rating. The remaining commands add, read or amend rows without calling the service.
 */
#include "commands/pronunciation/pronunciation.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/outside_files.hpp"
#include "base/paths.hpp"
#include "cards/sentence_srs/rows.hpp"
#include "cloud/azure_token_client.hpp"
#include "commands/blocking_step.hpp"
#include "commands/error.hpp"
#include "commands/media/conversion.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"
#include "library/content_lang.hpp"
#include "media/ffmpeg.hpp"
#include "progress/practice.hpp"
#include "pronunciation/recording_paths.hpp"
#include "speech/generation/cloud_generation.hpp"

namespace lumora::commands {

std::vector<CommandSpec> pronunciation_commands() {
    using namespace prosody;
    constexpr auto CE = FailureType::CommandError;
    // Each name list runs in the order of its function's parameters, so the two have to change
    // together. The card assessment reports failures as FailureType::Text, the others as
    // CommandError.
    return {
        {"pronunciation_assess", Async, CE,
         handler(&pronunciation_assess, {"state", "audioPath", "subtitleId", "videoId",
                                         "referenceText", "language", "accessToken"})},
        {"pronunciation_save_mock", Async, CE,
         handler(&pronunciation_save_mock,
                 {"state", "audioPath", "subtitleId", "videoId", "referenceText", "language"})},
        {"pronunciation_list_attempts", Async, CE,
         handler(&pronunciation_list_attempts, {"state", "subtitleId", "limit"})},
        {"pronunciation_latest_scores", Async, CE,
         handler(&pronunciation_latest_scores, {"state", "videoId"})},
        {"pronunciation_set_composite", Async, CE,
         handler(&pronunciation_set_composite, {"state", "attemptId", "compositeScore"})},
        {"pronunciation_set_fidelity", Async, CE,
         handler(&pronunciation_set_fidelity, {"state", "attemptId", "fidelityJson"})},
        {"sentence_srs_assess", Async, FailureType::Text,
         handler(&sentence_cards::sentence_srs_assess,
                 {"state", "cardId", "audioPath", "accessToken"})},
    };
}

} // namespace lumora::commands

namespace lumora::commands::prosody {
namespace fs = std::filesystem;

namespace {

using azure_speech::AzureCredentials;
using azure_speech::AzureSpeechClient;

// A take is uploaded whole; nothing the service takes is larger.
constexpr std::uint64_t kMaxTakeBytes = generation::kMaxUploadBytes;

// Runs a step whose failure is the step's own text.
template <typename F> auto step(F &&f) -> decltype(f()) {
    // Only Error and types derived from it are converted; any other exception passes through
    // unchanged.
    try {
        return std::forward<F>(f)();
    } catch (const Error &e) {
        throw CommandError::message(e.message());
    }
}

// The canonical path of the take: every later read uses it, so a link swapped in after the check
// cannot make us upload another file.
fs::path confined_take(const std::string &audio_path) {
    return step([&] {
        return recording_paths::ensure_within(recording_paths::recordings_root(), audio_path);
    });
}

// The path itself is thrown away. The call is made for its failure alone, which both assessments
// then report under its own prefix before they look at credentials or read audio.
void resolve_app_data_dir() {
    try {
        (void)paths::app_data_dir();
    } catch (const std::exception &e) {
        throw CommandError::message(fmt::format("app data dir: {}", e.what()));
    }
}

// Key mode's credentials, or none for proxy mode (the proxy wins over a key in the environment).
std::optional<AzureCredentials> choose_credentials() {
    // An empty result therefore means proxy mode and nothing else, because a missing key throws
    // below. make_client relies on this to tell the two modes apart.
    if (azure_token_client::proxy_configured())
        return std::nullopt;
    auto credentials = azure_speech::read_credentials();
    if (!credentials)
        throw CommandError::message(azure_speech::kNotConfigured);
    return credentials;
}

// A status that cannot be read counts as missing too, so a permission error on a parent folder
// gives the same message. The message shows the path as the caller sent it, not the canonical one.
void require_present(const fs::path &take, const std::string &audio_path) {
    std::error_code ec;
    (void)fs::status(take, ec);
    if (ec || !fs::exists(take, ec))
        throw CommandError::message("audio file does not exist: " + audio_path);
}

// Reads the take on the blocking pool, with kMaxTakeBytes as the limit. An Error is thrown again
// inside the task with the "read wav: " prefix; other exceptions leave the task as they are.
std::string read_take(const fs::path &take) {
    return on_blocking_pool("read task", [&] {
        try {
            return outside_files::read_regular(take, kMaxTakeBytes);
        } catch (const Error &e) {
            throw Error("read wav: " + e.message());
        }
    });
}

// Folds ASCII letters only, so the result does not depend on the locale. "take.WAV" has the
// four-character extension ".WAV", which folds to "wav" and matches; "take.wave" is already
// refused by its length. A file named just ".wav" has an empty extension by the filesystem rules
// and does not match.
bool has_wav_extension(const fs::path &p) {
    const std::string ext = p.extension().string();
    if (ext.size() != 4 || ext[0] != '.')
        return false;
    std::string lower;
    for (char c : ext.substr(1))
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "wav";
}

// Made only once the audio is ready, so an audio failure is reported before a token failure.
AzureSpeechClient make_client(const std::optional<AzureCredentials> &key,
                              const std::optional<std::string> &access_token,
                              const AssessDeps &deps) {
    // Key mode ends here: access_token is not looked at and no token is requested.
    if (key)
        return AzureSpeechClient(*key, deps.timeouts);
    // Proxy mode takes the region from the token reply as well, so the token and its region stay a
    // pair.
    auto token = step([&] { return azure_token_client::get_token(access_token); });
    return AzureSpeechClient::with_bearer_token(std::move(token.token), std::move(token.region),
                                                deps.timeouts);
}

// Text for the log line only: 87.5 gives "Some(87.5)", a missing score gives "None".
std::string optional_score(const std::optional<float> &v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

} // namespace

// Runs the steps in order of cost: path, credentials, file and cue checks first, then the audio,
// then the token, and the service call last. A request that fails early has therefore used nothing
// of the service. Moving a check below the call would let a doomed request be charged.
PronunciationAttemptOut run_pronunciation_assess(const std::string &audio_path,
                                                 std::int64_t subtitle_id, std::int64_t video_id,
                                                 const std::string &reference_text,
                                                 const std::string &language,
                                                 const std::optional<std::string> &access_token,
                                                 AppState &state, const AssessDeps &deps) {
    // The file is opened through take from here on; audio_path is kept for the error message and
    // the stored row.
    const fs::path take = confined_take(audio_path);
    resolve_app_data_dir();
    const auto key = choose_credentials();
    require_present(take, audio_path);
    // Refused before the paid call: the store afterwards would refuse the same way.
    record_step([&] {
        ctx("db insert", [&] { db::practice::check_attempt_cue(state.db, subtitle_id, video_id); });
    });

    std::string wav;
    // The extension alone decides. A .wav take is uploaded with the bytes it has, while anything
    // else is converted to 16 kHz mono first and needs ffmpeg to be found.
    if (has_wav_extension(take)) {
        wav = read_take(take);
    } else {
        auto ffmpeg = ffmpeg::find_ffmpeg();
        if (!ffmpeg)
            throw CommandError::message(conversion::kConverterNotFound);
        wav = on_blocking_pool("transcode task", [&] {
            return azure_speech::transcode_to_wav_16k_mono(*ffmpeg, take);
        });
    }

    const AzureSpeechClient client = make_client(key, access_token, deps);
    auto result = step([&] { return client.assess(wav, reference_text, language); });
    std::fprintf(stderr, "[pron] sub=%lld: %s (pron=%s)\n", static_cast<long long>(subtitle_id),
                 result.recognition_status.c_str(), optional_score(result.pron_score).c_str());

    // Metered before the attempt is stored: the service was used even when the store fails.
    deps.meter(
        {usage_reporter::Service::Azure, azure_speech::audio_seconds(wav.size()), 1, std::nullopt},
        access_token);

    // Has to come before result.raw is moved into the reply below. The dump throws on text that is
    // not valid UTF-8, and then the command fails with no row stored, whereas the card path
    // carries on.
    std::string raw_json =
        step([&] { return ctx("serialize raw", [&] { return result.raw.dump(); }); });
    db::practice::PronunciationInput attempt;
    attempt.subtitle_id = subtitle_id;
    attempt.video_id = video_id;
    attempt.language = language;
    attempt.reference_text = reference_text;
    attempt.audio_path = audio_path;
    attempt.accuracy_score = result.accuracy_score;
    attempt.fluency_score = result.fluency_score;
    attempt.completeness_score = result.completeness_score;
    attempt.pron_score = result.pron_score;
    attempt.raw_json = std::move(raw_json);
    const std::int64_t id = record_step([&] {
        return ctx("db insert",
                   [&] { return db::insert_pronunciation_attempt(state.db, attempt); });
    });

    PronunciationAttemptOut out;
    out.id = id;
    out.accuracy_score = result.accuracy_score;
    out.fluency_score = result.fluency_score;
    out.completeness_score = result.completeness_score;
    out.pron_score = result.pron_score;
    // The moves from here on empty result, so the log line, the dump and the row had to read it
    // first.
    out.display_text = std::move(result.display_text);
    out.status = std::move(result.recognition_status);
    out.raw = std::move(result.raw);
    return out;
}

// Runs with the default AssessDeps, so usage goes to usage_reporter::record and the timeouts are
// azure_speech::kTimeouts.
PronunciationAttemptOut pronunciation_assess(AppState &state, std::string audio_path,
                                             std::int64_t subtitle_id, std::int64_t video_id,
                                             std::string reference_text, std::string language,
                                             std::optional<std::string> access_token) {
    return run_pronunciation_assess(audio_path, subtitle_id, video_id, reference_text, language,
                                    access_token, state, AssessDeps{});
}

// Stores a take without any cloud call: no credentials are chosen, nothing is metered and the
// score fields are left unset. The path still has to pass the same confinement and existence
// checks as an assessed take.
PronunciationAttemptOut pronunciation_save_mock(AppState &state, std::string audio_path,
                                                std::int64_t subtitle_id, std::int64_t video_id,
                                                std::string reference_text, std::string language) {
    const fs::path take = confined_take(audio_path);
    require_present(take, audio_path);
    // The double braces make an object, {"mock":true}; the row gets it as text and the reply as
    // JSON.
    const nlohmann::json raw = {{"mock", true}};
    std::string raw_json = step([&] { return ctx("serialize raw", [&] { return raw.dump(); }); });
    db::practice::PronunciationInput attempt;
    attempt.subtitle_id = subtitle_id;
    attempt.video_id = video_id;
    attempt.language = std::move(language);
    attempt.reference_text = std::move(reference_text);
    // Moved only now, since the checks at the top still needed audio_path.
    attempt.audio_path = std::move(audio_path);
    attempt.raw_json = std::move(raw_json);
    PronunciationAttemptOut out;
    out.id = record_step([&] {
        return ctx("db insert",
                   [&] { return db::insert_pronunciation_attempt(state.db, attempt); });
    });
    out.status = kMockStatus;
    out.raw = raw;
    return out;
}

// A missing limit becomes kDefaultAttemptLimit, 20; an explicit 0 is passed on as 0.
std::vector<db::models::PronunciationAttemptRow>
pronunciation_list_attempts(AppState &state, std::int64_t subtitle_id,
                            std::optional<std::uint32_t> limit) {
    return record_step([&] {
        return db::list_pronunciation_attempts(state.db, subtitle_id,
                                               limit.value_or(kDefaultAttemptLimit));
    });
}

std::vector<db::models::PronunciationAttemptRow>
pronunciation_latest_scores(AppState &state, std::int64_t video_id) {
    return record_step([&] { return db::latest_pronunciation_scores(state.db, video_id); });
}

void pronunciation_set_composite(AppState &state, std::int64_t attempt_id, float composite_score) {
    record_step([&] { db::set_composite_score(state.db, attempt_id, composite_score); });
}

// The report is handed to the database as text and is not parsed here, so malformed JSON is not
// noticed at this point.
void pronunciation_set_fidelity(AppState &state, std::int64_t attempt_id,
                                std::string fidelity_json) {
    record_step([&] { db::set_fidelity_json(state.db, attempt_id, fidelity_json); });
}

} // namespace lumora::commands::prosody

namespace lumora::commands::sentence_cards {

// Follows the cue path's order, with the card supplying the reference text and, through its video,
// the language. The card is loaded before credentials are chosen, so a failure to load it ends the
// call before any audio is read or token requested.
sentence_srs::SentenceAssessResult
run_sentence_srs_assess(AppState &state, const std::string &card_id, const std::string &audio_path,
                        const std::optional<std::string> &access_token,
                        const prosody::AssessDeps &deps) {
    namespace fs = std::filesystem;
    const fs::path take = prosody::confined_take(audio_path);
    const sentence_srs::SentenceCard card = db::sentence_get_card(state.db, card_id);
    prosody::resolve_app_data_dir();
    const auto key = prosody::choose_credentials();
    prosody::require_present(take, audio_path);
    // Sent as it is, whatever it holds: the service's answer decides.
    const std::string wav = prosody::read_take(take);

    // A card tied to a video takes that video's language; a card without one takes the global
    // study language.
    const std::string code = card.video_id
                                 ? content_lang::resolve_for_video(state.db, *card.video_id)
                                 : content_lang::resolve_global(state.db);
    // The lookup gives null for a code it does not know, and the locale then falls back to "en-US"
    // so the request still goes out.
    const content_lang::ContentLang *lang = content_lang::get(code);
    const std::string locale = lang ? std::string(lang->azure_locale) : std::string("en-US");

    const auto client = prosody::make_client(key, access_token, deps);
    auto result = prosody::step([&] { return client.assess(wav, card.text, locale); });

    std::optional<std::string> raw_json;
    try {
        raw_json = result.raw.dump();
    } catch (const std::exception &) {
        // Text that is not UTF-8 in the reply: nothing stored, "rawJson" null.
    }
    // A row needs a video, a real cue and a serialised reply. A card with video 7 and subtitle_id
    // 0 is scored and rated like any other but leaves no attempt behind.
    if (card.video_id && card.subtitle_id >= 1 && raw_json) {
        db::practice::PronunciationInput attempt;
        attempt.subtitle_id = card.subtitle_id;
        attempt.video_id = *card.video_id;
        // The row records the locale that was sent to the service, such as "en-US", not the
        // study-language code it was looked up from.
        attempt.language = locale;
        attempt.reference_text = card.text;
        attempt.audio_path = audio_path;
        attempt.accuracy_score = result.accuracy_score;
        attempt.fluency_score = result.fluency_score;
        attempt.completeness_score = result.completeness_score;
        attempt.pron_score = result.pron_score;
        // Copied rather than moved, because the same text is returned in the reply below.
        attempt.raw_json = *raw_json;
        try {
            db::insert_pronunciation_attempt(state.db, attempt);
        } catch (const std::exception &) {
            // The learner still gets the scores and the rating.
        }
    }

    sentence_srs::SentenceAssessResult out;
    out.pron_score = result.pron_score;
    out.accuracy_score = result.accuracy_score;
    out.fluency_score = result.fluency_score;
    out.completeness_score = result.completeness_score;
    // Looked up by name in the raw reply, so result.raw must still be whole here; unlike the cue
    // path, this one does not move it out.
    out.prosody_score = azure_speech::first_candidate_score(result.raw, "ProsodyScore");
    out.status = std::move(result.recognition_status);
    // The suggestion depends on the overall pronunciation score alone; the accuracy, fluency,
    // completeness and prosody scores do not affect it.
    out.suggested_rating = std::string(sentence_srs::assess_suggested_rating(result.pron_score));
    out.raw_json = std::move(raw_json);
    return out;
}

sentence_srs::SentenceAssessResult sentence_srs_assess(AppState &state, std::string card_id,
                                                       std::string audio_path,
                                                       std::optional<std::string> access_token) {
    return run_sentence_srs_assess(state, card_id, audio_path, access_token, prosody::AssessDeps{});
}

} // namespace lumora::commands::sentence_cards
