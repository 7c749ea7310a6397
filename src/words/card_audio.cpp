/*
 * Speaks vocabulary cards, records and recognises a learner's answer, and keeps the recordings and
 * transcriptions of each accent. The two speaking calls first settle language, text and voice
 * settings, then take the system voice, a cloud clip or a local clip, and speak live when no clip
 * could be made. Capture runs recording, speech filter and transcription in that order, each step
 * working on the samples the one before left. The accent calls normalise the accent text first and
 * use the result for the row calls. Slow steps run on the blocking pool while the caller waits, so
 * their lambdas may hold locals by reference.
 */
#include "words/card_audio.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cards/accent.hpp"
#include "cards/card.hpp"
#include "cards/card_media.hpp"
#include "cards/content_rows.hpp"
#include "cards/media.hpp"
#include "cards/media_rows.hpp"
#include "cards/vocab_rows.hpp"
#include "cloud/access_token_client.hpp"
#include "db/database.hpp"
#include "library/content_lang.hpp"
#include "media/ffmpeg.hpp"
#include "speech/diarization/pipeline.hpp"
#include "speech/diarization/vad.hpp"
#include "speech/stt.hpp"
#include "voice/capture.hpp"
#include "voice/card_tts.hpp"
#include "voice/cartesia.hpp"
#include "voice/cartesia_clip.hpp"
#include "voice/playback.hpp"
#include "voice/speech.hpp"
#include "words/ipa.hpp"

namespace lumora::vocabulary::card_audio {
namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("lumora_lib::vocabulary"); }

// A blocking task that ended by an exception other than its own failures.
struct TaskDied : Error {
    using Error::Error;
};

// A step on the blocking pool whose own failures (lumora::Error, system errors) pass up as they
// are; any other exception means the task itself died, and `label` names the task.
template <typename F> auto blocking_task(const char *label, F &&f) {
    try {
        return runtime::run_blocking(std::forward<F>(f));
    } catch (const Error &) {
        // A bare rethrow keeps the exception's own type. A TaskDied from a nested call is itself
        // an Error, so it passes here without a second label.
        throw;
    } catch (const std::system_error &) {
        throw;
    } catch (const std::exception &e) {
        // Only the text of the exception survives: label "TTS thread" and text "x" become "TTS
        // thread: x". Something thrown that is not a std::exception is not caught here.
        throw TaskDied(fmt::format("{}: {}", label, e.what()));
    }
}

// Both speaking calls get their settings here, resolved afresh on each call with the local voice's
// present availability. The engine choices below work on this result, not on the raw setting.
voice_chat::CardTtsSpec resolved_settings() {
    return voice_chat::card_tts_spec().resolved(voice_chat::kokoro_available(), true);
}

// Card clips pass the volume from the settings as gain, uploaded recordings pass 1.0.
void play_clip(const std::string &path, float gain, const Io &io) {
    blocking_task("Playback thread",
                  [&] { voice_chat::play_wav_file_gain(path, gain, io.output); });
}

// The local voice reads English only (its phonemes are English ones): a card in another language
// is spoken by the system voice of that language instead.
bool local_voice_reads(const std::string &language) { return language == "en"; }

// The language a card is spoken in: its video's study language, else the learner's.
std::string card_language(db::Database &db, const card::VocabCard &card) {
    return content_lang::resolve_for_video(db, card.media_id);
}

// Non-English text without a cloud clip ends up here, either chosen directly by the speaking calls
// or as the fallback of speak_live.
void say_in(const std::string &text, const voice_chat::CardTtsSpec &settings,
            const std::string &language, const Io &io) {
    blocking_task("TTS thread", [&] {
        voice_chat::say_speak(text, settings.voice_index, settings.speed, io.output, language);
    });
}

void speak_live(const std::string &text, const voice_chat::CardTtsSpec &settings,
                const std::string &language, const Io &io) {
    // The language is tested again because the cloud road also takes other languages: when a cloud
    // clip for a Korean card fails, the local voice would read the text with English phonemes.
    if (!local_voice_reads(language))
        return say_in(text, settings, language, io);
    blocking_task("TTS fallback thread",
                  [&] { voice_chat::speak_text(text, settings.voice_index, settings.speed); });
}

// The cloud road shared by the front and the examples: the clip's path, or none when making it
// failed (the caller then speaks live). A missing credential ends the call: it is a setting the
// learner must fix, not a passing failure.
std::optional<std::string> cloud_clip(const std::string &clip_id, const std::string &text,
                                      const std::string &language,
                                      const voice_chat::CardTtsSpec &settings,
                                      const std::optional<std::string> &sign_in, bool force,
                                      const Io &io) {
    // Fetched before the blocking step and outside any handler, so a failure leaves as an
    // exception and not as none, and no live speech follows. It also means that a clip already
    // cached is returned only once a credential was found.
    const std::string credential = cloud_credential(sign_in);
    const std::string voice_id{cartesia::resolve_voice_id(settings.cartesia_voice_id)};
    auto outcome = blocking_task("TTS thread", [&] {
        return voice_chat::cartesia_synthesize_to_file(credential, voice_id, clip_id, text,
                                                       language, settings, force);
    });
    // Only a clip made just now is metered, by its character count: 42 characters are recorded as
    // 42.0. A cached clip returns below without a record. The meter pointer in `io` is used
    // unchecked and must not be null.
    if (auto *made = std::get_if<voice_chat::ClipSynthesized>(&outcome)) {
        io.meter->record(usage_reporter::UsageEvent{usage_reporter::Service::Cartesia,
                                                    static_cast<double>(made->chars), 1,
                                                    std::nullopt},
                         sign_in);
        return made->path;
    }
    if (auto *cached = std::get_if<voice_chat::ClipCached>(&outcome))
        return cached->path;
    // The two other outcomes have returned above, so ClipFailed is what is left; std::get would
    // throw std::bad_variant_access on anything else.
    log()->warn("[card audio] cloud clip {} failed, speaking live: {}", clip_id,
                std::get<voice_chat::ClipFailed>(outcome).error);
    return std::nullopt;
}

// Takes no language, because both callers have already sent text the local voice cannot read to
// the system voice.
std::optional<std::string> local_clip(const std::string &clip_id, const std::string &text,
                                      const voice_chat::CardTtsSpec &settings, bool force) {
    // The order of the handlers matters: TaskDied is also caught by the general handler, so with
    // the two swapped a dead task would be logged and turned into live speech.
    try {
        return blocking_task("TTS thread", [&] {
            return voice_chat::synthesize_to_file_with(text, clip_id, settings, force);
        });
    } catch (const TaskDied &) {
        // The model's failures fall back to live speech; a task that died is the answer.
        throw;
    } catch (const std::exception &e) {
        log()->warn("[card audio] local clip {} failed, speaking live: {}", clip_id, e.what());
        return std::nullopt;
    }
}

// Both commands check the accent before anything else and name its columns by its own text.
std::string checked_accent(const std::string &accent) {
    // The text goes through the parsed value and back, so the row calls get the spelling of
    // accent_text and not the caller's string.
    return std::string(accent_text(parse_accent(accent)));
}

// The old name serves only the later reclaim, so a failed read becomes none and does not stop the
// new value from being written. The reclaim step then has no old name to work on.
std::optional<std::string> previous_audio(const db::Database &db, const std::string &card_id,
                                          const std::string &accent) {
    try {
        return db::vocab_audio_file(db, card_id, accent);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

std::string cloud_credential(const std::optional<std::string> &sign_in) {
    // A configured proxy decides alone: when its token cannot be had, the failure leaves here and
    // the learner's own key is not tried.
    if (access_token_client::proxy_configured())
        return access_token_client::get_access_token(sign_in);
    if (auto key = cartesia::read_api_key())
        return *key;
    throw Error(kCartesiaAuthNotSet);
}

void speak_card(db::Database &db, const std::string &card_id,
                const std::optional<std::string> &sign_in, bool force, const Io &io) {
    const auto card = db::vocab_get_card(db, card_id);
    const std::string language = card_language(db, card);
    // The sentence chosen here is used on every road below: system voice, new clip and live
    // fallback.
    const std::string text = card.generated_sentence ? *card.generated_sentence : card.sentence;
    const auto settings = resolved_settings();
    // `force` goes both to this plan and to the clip makers below, because there are two things to
    // bypass: the clip stored on the card and the clip in the cache.
    const auto plan = voice_chat::card_play_plan(card.audio_path, settings, force);

    if (const auto *stored = std::get_if<voice_chat::PlayClip>(&plan))
        return play_clip(stored->path, settings.volume, io);
    const bool cloud = std::holds_alternative<voice_chat::PlayCartesia>(plan);
    // With a local plan and card language "ko", `cloud` is false and the local voice cannot read
    // the text, so the system voice speaks and no clip is stored. The same card with a cloud plan
    // goes on to cloud_clip, which is given the language.
    if (std::holds_alternative<voice_chat::PlaySay>(plan) ||
        (!cloud && !local_voice_reads(language)))
        return say_in(text, settings, language, io);
    const auto clip = cloud ? cloud_clip(card_id, text, language, settings, sign_in, force, io)
                            : local_clip(card_id, text, settings, force);
    // Nothing is written to the card on this road, so its stored path stays as it was and a later
    // request can try for a clip again.
    if (!clip)
        return speak_live(text, settings, language, io);
    // The path is stored before playing, so a playback failure does not lose a clip that was
    // already made.
    try {
        db::vocab_set_audio_path(db, card_id, *clip, card::now_ms());
    } catch (const std::exception &e) {
        // The clip still plays; the next request makes or finds it again.
        log()->warn("[card audio] storing the clip of {} failed: {}", card_id, e.what());
    }
    play_clip(*clip, settings.volume, io);
}

void speak_example(db::Database &db, const std::string &card_id, std::uint32_t index,
                   const std::optional<std::string> &sign_in, const Io &io) {
    const auto card = db::vocab_get_card(db, card_id);
    const std::string language = card_language(db, card);
    const std::string text = example_at(card.cached_answer, index);
    const auto settings = resolved_settings();
    // Built from the card id and the index, because the front of the card already files its clip
    // under the bare card id.
    const std::string clip_id = voice_chat::example_clip_id(card_id, index);
    // An example has no path stored on the card, so the engine name decides here instead of a play
    // plan. "cartesia" goes to the cloud and "say" to the system voice; any other engine means the
    // local voice for English and the system voice for other languages.
    const bool cloud = settings.engine == "cartesia";
    if (settings.engine == "say" || (!cloud && !local_voice_reads(language)))
        return say_in(text, settings, language, io);
    // `force` is fixed to false, so this call never asks for a cached example to be made again.
    const auto clip = cloud ? cloud_clip(clip_id, text, language, settings, sign_in, false, io)
                            : local_clip(clip_id, text, settings, false);
    if (!clip)
        return speak_live(text, settings, language, io);
    play_clip(*clip, settings.volume, io);
}

VoiceCapture capture_voice(db::Database &db, const std::string &card_id, const Io &io,
                           std::shared_ptr<std::atomic<bool>> stop) {
    auto samples = blocking_task("Record task", [&] {
        voice_chat::RecordTurnOptions options;
        // The caller's stop, else a fresh flag: then only the turn detector and the wait bound
        // end it.
        options.stop = stop ? stop : std::make_shared<std::atomic<bool>>(false);
        // Nothing in this function sets this flag; it is there because the recorder's options
        // carry one.
        options.force_turn = std::make_shared<std::atomic<bool>>(false);
        options.end_silence_frames = kCaptureSilenceFrames;
        options.speech_wait = io.speech_wait;
        options.device = io.input;
        return voice_chat::record_turn(options);
    });

    const std::string model = diarization::vad_model_path().string();
    bool vad_applied = false;
    // A missing model does not fail the capture: the raw samples go on to transcription, and
    // `vad_applied` stays false so that the caller can tell the difference.
    if (!vad_readiness(model)) {
        log()->warn("vocab_capture_voice: {} is missing, transcribing RAW audio without speech "
                    "filtering — download silero_vad.onnx to restore it",
                    model);
    } else {
        // The task reads `samples` while it builds a separate vector. The assignment happens after
        // the task has returned, so segment times refer to the unfiltered recording throughout.
        samples = blocking_task("VAD task", [&] {
            std::unique_ptr<diarization::vad::SileroVad> vad;
            // Both detector steps turn their exceptions into Error with the step's name.
            // blocking_task then passes them on unchanged instead of reporting that the task died.
            try {
                vad = std::make_unique<diarization::vad::SileroVad>(model);
            } catch (const std::exception &e) {
                throw Error(fmt::format("VAD init: {}", e.what()));
            }
            std::vector<diarization::vad::SpeechSegment> segments;
            try {
                segments = vad->detect(samples);
            } catch (const std::exception &e) {
                throw Error(fmt::format("VAD detect: {}", e.what()));
            }
            std::vector<float> speech;
            const auto at = [&](float seconds) {
                // Seconds become a sample index at 16,000 samples a second, cut to a whole number:
                // 1.25 s gives 20,000.
                const double s = std::trunc(static_cast<double>(seconds) * 16'000.0);
                // Written as a negated test so that NaN also lands at 0; `s <= 0` would be false
                // for NaN and let it reach the integer conversion.
                if (!(s > 0))
                    return std::size_t{0};
                // A time past the end is held to the recording's length: with 32,000 samples, 2.5
                // s would be 40,000 and becomes 32,000. The iterators built from it therefore stay
                // inside the vector.
                return std::min(samples.size(), static_cast<std::size_t>(
                                                    std::min(s, static_cast<double>(SIZE_MAX))));
            };
            // The speech parts are joined without the silence between them. In a 3 s recording,
            // segments 0.5 to 1.0 s and 2.0 to 2.5 s copy samples 8,000 to 16,000 and 32,000 to
            // 40,000, giving 16,000 in all. Empty or reversed segments are skipped.
            for (const auto &seg : segments) {
                const std::size_t first = at(seg.start);
                const std::size_t end = at(seg.end);
                if (first < end)
                    speech.insert(speech.end(),
                                  samples.begin() + static_cast<std::ptrdiff_t>(first),
                                  samples.begin() + static_cast<std::ptrdiff_t>(end));
            }
            // Stops here so that the recogniser is not given an empty buffer. On the raw road this
            // check does not run, and silence is left to the empty transcript test at the end.
            if (speech.empty())
                throw Error(voice_chat::kNoSpeech);
            return speech;
        });
        vad_applied = true;
    }

    std::string language;
    // The answer is already recorded by now, so a card or language that cannot be read falls back
    // to the global language instead of losing it.
    try {
        language = content_lang::resolve_for_video(db, db::vocab_get_card(db, card_id).media_id);
    } catch (const std::exception &) {
        language = content_lang::resolve_global(db);
    }
    // The model is looked up by language, so the language has to be settled first.
    const std::string model_path = stt::find_whisper_model_for(language);
    const auto cli = stt::find_whisper_cli();
    const std::string heard = blocking_task("Transcribe task", [&] {
        // Created inside the task, so that setting up the backend runs on the blocking pool as
        // well as the transcription.
        const auto backend = stt::SttBackend::create(model_path, cli);
        return backend->transcribe(samples, language);
    });
    // Trimmed before the test, so a transcript of nothing but white space counts as no speech.
    std::string text{utf8::trim(heard)};
    if (text.empty())
        throw Error(kEmptyTranscript);
    return VoiceCapture{std::move(text), vad_applied};
}

void play_word(const db::Database &db, const std::string &card_id, const std::string &accent,
               const Io &io) {
    const std::string which = checked_accent(accent);
    const auto card = db::vocab_get_card(db, card_id);
    // Anything other than "us" takes the UK column, which relies on the accent having been checked
    // above.
    const auto &name = which == "us" ? card.audio_us_file : card.audio_uk_file;
    std::optional<std::string> path;
    if (name) {
        // A name that cannot be resolved is logged and leaves `path` empty, so the state check
        // below gets the same input as for a card without a recording.
        try {
            path = card_media::resolve(*name);
        } catch (const std::exception &e) {
            log()->error("[pronunciation] failed to resolve uploaded clip {}: {}", *name, e.what());
        }
    }
    const auto clip = uploaded_clip_state(path);
    // Uploaded recordings play at their own level; the card voice's volume setting is not applied.
    if (clip.state == UploadedClip::State::Present)
        return play_clip(clip.path, 1.0f, io);
    if (clip.state == UploadedClip::State::Missing) {
        std::cerr << fmt::format("[pronunciation] uploaded clip {} is missing; clearing the "
                                 "reference\n",
                                 name.value_or(""));
        // Clearing the reference keeps the next request from looking for the same lost file. A
        // failure to clear it is only logged, and the call ends with the error below either way.
        try {
            db::vocab_set_audio_file(db, card_id, which, std::nullopt);
        } catch (const std::exception &e) {
            log()->error("[pronunciation] clearing the stale {} clip reference failed: {}", which,
                         e.what());
        }
    }
    throw Error(fmt::format("no recording for the {} pronunciation", which));
}

// Accent, type, size and converter are checked before any conversion starts. The card is changed
// only after the new bytes are stored, so a failure up to that point leaves the old recording in
// place.
void upload_card_audio(const db::Database &db, const std::string &card_id,
                       const std::string &accent, const std::string &source_path) {
    const std::string which = checked_accent(accent);
    static constexpr std::array<const char *, 4> kTypes{"wav", "mp3", "m4a", "ogg"};
    // "Voice.MP3" gives ".MP3", then "MP3", then "mp3". A path without an extension gives an empty
    // text, which is not in the list and is refused. Lowering covers A to Z only and does not
    // depend on the locale.
    std::string ext = fs::path(source_path).extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    if (std::ranges::find(kTypes, ext) == kTypes.end())
        throw Error(fmt::format("unsupported audio type; allowed: {}", fmt::join(kTypes, ", ")));
    std::error_code ec;
    // The error_code form reports an unreadable or missing file as a plain message through Error,
    // where the other form would throw a filesystem_error.
    const auto size = fs::file_size(source_path, ec);
    if (ec)
        throw Error(ec.message());
    // A file of exactly the limit is accepted. The message shows whole megabytes, rounded down:
    // 12,582,912 bytes reads as 12 MB against a limit of 10 MB.
    if (size > kMaxUploadBytes)
        throw Error(fmt::format("audio is {} MB; the limit is {} MB", size / 1'048'576,
                                kMaxUploadBytes / 1'048'576));
    const auto ffmpeg = ffmpeg::find_ffmpeg();
    if (!ffmpeg)
        throw Error(kFfmpegNotFound);

    std::vector<std::uint8_t> bytes;
    {
        // The block ends the guard's life once the bytes are in memory, before anything is stored.
        // The stream is declared after the guard and so is closed before the guard is destroyed.
        const TempFileGuard temp(unique_temp_audio_path(card_id, which));
        convert_upload(*ffmpeg, source_path, temp.path().string());
        std::ifstream in(temp.path(), std::ios::binary);
        if (!in)
            throw Error(std::error_code(errno, std::generic_category()).message());
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            throw Error("converted audio could not be read");
    }
    const std::string stored = card_media::save_audio_bytes(bytes);
    // The old name has to be read before the next line overwrites it, and the reclaim has to come
    // after that write, when the card no longer holds on to the old file.
    const auto previous = previous_audio(db, card_id, which);
    db::vocab_set_audio_file(db, card_id, which, stored);
    // The same bytes give the same name, which the card names again: reclaim keeps it.
    reclaim_media_file(db, previous);
}

void clear_card_audio(const db::Database &db, const std::string &card_id,
                      const std::string &accent) {
    const std::string which = checked_accent(accent);
    // Same order as in the upload: read the old name, write the column, then reclaim.
    const auto previous = previous_audio(db, card_id, which);
    db::vocab_set_audio_file(db, card_id, which, std::nullopt);
    reclaim_media_file(db, previous);
}

void set_card_ipa(const db::Database &db, const std::string &card_id, const std::string &accent,
                  const std::optional<std::string> &ipa) {
    const std::string which = checked_accent(accent);
    // Blank input becomes none here and skips validation. Other text is validated while the
    // arguments of the write are evaluated, so a rejected text leaves the stored transcription
    // untouched.
    const auto text = ipa_to_validate(ipa);
    db::vocab_set_ipa(db, card_id, which,
                      text ? std::optional(ipa::validate(*text)) : std::nullopt);
}

// Uses run_blocking directly, so no task label is put in front of an unexpected exception. The
// parameter `ffmpeg` does not hide the namespace of that name, since lookup before `::` ignores
// variables.
void convert_upload(const std::string &ffmpeg, const std::string &source,
                    const std::string &destination) {
    runtime::run_blocking([&] { ffmpeg::ffmpeg_to_wav(ffmpeg, source, destination); });
}

} // namespace lumora::vocabulary::card_audio
