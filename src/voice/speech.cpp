#include "voice/speech.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/private_temp_dir.hpp"
#include "base/utf8.hpp"
#include "media/wav_io.hpp"
#include "platform/process.hpp"
#include "voice/recording.hpp"
#include "voice/resample.hpp"
#include "voice/tts_preprocess.hpp"

namespace lumora::voice_chat {
namespace fs = std::filesystem;
namespace {

std::atomic<const SpeechStandIns *> g_stand_ins{nullptr};

// The acquire load pairs with the release store in the constructor, so a thread that sees the
// pointer also sees the functions behind it fully built.
const SpeechStandIns *stand_ins() { return g_stand_ins.load(std::memory_order_acquire); }

// A synthesized piece, or none for the end of the speech.
using PieceChannel = BoundedChannel<std::optional<std::vector<float>>>;

} // namespace

const SpeechStandIns *speech_stand_ins() { return stand_ins(); }

ScopedSpeechStandIns::ScopedSpeechStandIns(SpeechStandIns stand_ins)
    : stand_ins_(std::move(stand_ins)) {
    g_stand_ins.store(&stand_ins_, std::memory_order_release);
}

// Cleared in the body, before stand_ins_ is destroyed, so that later lookups find none. Nothing
// waits for a caller that already holds the pointer: such calls must have ended by now.
ScopedSpeechStandIns::~ScopedSpeechStandIns() {
    g_stand_ins.store(nullptr, std::memory_order_release);
}

// ---- the system voice -------------------------------------------------------------------------

const SystemVoice kSystemVoices[10] = {
    {"en-us+f3", "en-us+f3 (미국 여성)"},
    {"en-us+m3", "en-us+m3 (미국 남성)"},
    {"en-us+m7", "en-us+m7 (미국 남성 2)"},
    {"en-us+f2", "en-us+f2 (미국 여성 2)"},
    {"en-029+f4", "en-029+f4 (카리브 여성)"},
    {"en-gb+m3", "en-gb+m3 (영국 남성)"},
    {"en-gb-scotland+f3", "en-gb-scotland+f3 (스코틀랜드 여성)"},
    {"en-gb-x-rp+m1", "en-gb-x-rp+m1 (영국 RP 남성)"},
    {"en-gb-x-gbcwmd+f2", "en-gb-x-gbcwmd+f2 (영국 미들랜즈 여성)"},
    {"en-us+f5", "en-us+f5 (미국 여성 3)"},
};

const char *system_voice_name(std::uint32_t index) {
    return index < std::size(kSystemVoices) ? kSystemVoices[index].id : kSystemVoices[0].id;
}

// The product is worked out in double and truncated, not rounded: 1.25 gives 250, while 0.7f,
// stored slightly below 0.7, gives 139.
std::uint32_t say_rate(float speed) {
    const double rate = static_cast<double>(speed) * 200.0;
    // Both ends are cut off before the cast, since converting NaN or a double outside the
    // integer's range is undefined.
    if (std::isnan(rate) || rate <= 0.0)
        return 0;
    if (rate >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rate);
}

std::string system_voice_for(std::uint32_t index, std::string_view language) {
    // espeak-ng's names of the study languages' voices; English keeps the chosen accent.
    static constexpr std::pair<std::string_view, std::string_view> kVoices[] = {
        {"es", "es"}, {"fr", "fr"}, {"de", "de"}, {"it", "it"},
        {"ja", "ja"}, {"ko", "ko"}, {"zh", "cmn"}};
    const std::string_view chosen = system_voice_name(index);
    for (const auto &[code, voice] : kVoices)
        if (code == language) {
            // Only the part from the plus sign on is kept: index 1 ("en-us+m3") with "zh" gives
            // "cmn+m3".
            const auto plus = chosen.find('+');
            return std::string(voice) +
                   std::string(plus == std::string_view::npos ? "" : chosen.substr(plus));
        }
    return std::string(chosen);
}

std::vector<std::string> say_args(std::uint32_t index, float speed, const std::string &wav_path,
                                  std::string_view language) {
    return {"-v",     system_voice_for(index, language),
            "-s",     std::to_string(say_rate(speed)),
            "-w",     wav_path,
            "--stdin"};
}

std::string speech_text(std::string_view text) {
    std::string out;
    bool space = false;
    for (char32_t c : utf8::code_points(text)) {
        // Control characters (line breaks included) would end or garble the line the voice reads.
        if (utf8::is_white_space(c) || c < 0x20 || c == 0x7f) {
            // A gap is only noted here and written before the next kept character, so gaps at the
            // start and the end vanish and a run of them leaves one space.
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        utf8::append(out, c);
    }
    return out;
}

std::pair<std::vector<float>, std::uint32_t>
say_render(const std::string &text, std::uint32_t index, float speed, std::string_view language) {
    const auto program = kokoro::find_espeak();
    if (!program)
        throw Error(fmt::format("say: {}", kokoro::kEspeakNotFound));
    PrivateTempDir dir(temp_prefix::kSay);
    const fs::path wav = dir.path() / "say.wav";
    process::Options options;
    options.in = process::Stdio::pipe;
    options.out = process::Stdio::pipe;
    options.err = process::Stdio::pipe;
    std::unique_ptr<process::Child> child;
    try {
        child = process::Child::spawn(*program, say_args(index, speed, wav.string(), language),
                                      options);
    } catch (const std::system_error &e) {
        throw Error(fmt::format("say: {}", e.what()));
    }
    try {
        child->write_stdin(speech_text(text) + "\n");
    } catch (const std::system_error &) {
        // The program ended before reading; what it wrote (or not) decides below.
    }
    // With --stdin the program reads to the end of its input, so without this close it would keep
    // waiting and collect would have no end to reach.
    child->close_stdin();
    const auto out = process::collect(*child);
    std::vector<float> samples;
    int rate = 0;
    // Whether the WAV file loads decides success, not the exit status; the status and the error
    // output only help to word the failure.
    try {
        std::tie(samples, rate) = wav_io::load_mono_f32(wav);
    } catch (const std::exception &) {
        const std::string err = utf8::lossy(out.stderr_text);
        const auto said = utf8::trim(err);
        throw Error(fmt::format("say: {} wrote no audio ({}){}{}", kSpeechProgram,
                                out.status.display(), said.empty() ? "" : ": ", said));
    }
    if (samples.empty() || rate <= 0)
        return {};
    return {std::move(samples), static_cast<std::uint32_t>(rate)};
}

void say_speak(const std::string &text, std::uint32_t index, float speed,
               const audio_output::DeviceProvider &device, std::string_view language) {
    auto [samples, rate] = say_render(text, index, speed, language);
    if (samples.empty())
        return;
    // Nothing stops the system voice once it speaks.
    play_pcm(samples, rate, make_flag(), device);
}

// ---- the local voice --------------------------------------------------------------------------

bool kokoro_available() {
    return kokoro::find_kokoro_model().has_value() && kokoro::find_espeak().has_value();
}

void apply_gain(std::vector<float> &samples, float volume) {
    // Written as a negated comparison so that a NaN volume also leaves the samples alone. A volume
    // of 1.005 is skipped; 2.0 turns 0.8 into 1.6, clamped to 1.0.
    if (samples.empty() || !(std::fabs(volume - 1.0f) > 0.01f))
        return;
    for (float &s : samples)
        s = std::clamp(s * volume, -1.0f, 1.0f);
}

void tts_speak(const std::string &text, const Flag &stop, std::uint32_t voice_index, float speed,
               float volume, const audio_output::DeviceProvider &device) {
    const auto model = kokoro::find_kokoro_model();
    if (!model)
        throw Error(kKokoroModelNotFound);
    if (!kokoro::find_espeak())
        throw Error(kokoro::kEspeakNotFound);
    const auto pieces = kokoro::split_sentences(text);
    if (pieces.empty())
        return;
    // Room for one waiting piece: while one plays, the next is queued and the worker may make one
    // more, then blocks in send. That bounds the memory held and the work wasted by a stop.
    auto [tx, rx] = PieceChannel::make(1);
    // What the synthesis thread shares with this one. It is held by both, so that a playback
    // error can leave the thread behind (detached, it ends at its next hand-over, which fails
    // once the receiving end is closed) instead of waiting for the piece it is making.
    struct Shared {
        std::vector<std::string> pieces;
        // Written by the worker and read by the caller only after join, which is why plain fields
        // without a lock are enough.
        std::optional<std::string> error;
        bool failed = false;
    };
    auto shared = std::make_shared<Shared>();
    shared->pieces = pieces;
    std::thread worker;
    try {
        // Everything is copied or moved in, as a detached worker can outlive this call and
        // whatever it could refer to.
        worker = std::thread([shared, model = *model, stop, voice_index, speed, volume,
                              tx = std::move(tx)]() mutable {
            try {
                std::unique_ptr<kokoro::KokoroTts> tts;
                try {
                    tts =
                        std::make_unique<kokoro::KokoroTts>(model.model, model.voices, voice_index);
                } catch (const std::exception &e) {
                    // Neither a piece nor an end mark has been sent on this path, so the playing
                    // loop leaves on Closed or a raised stop, and this text is thrown after the
                    // join.
                    shared->error = fmt::format("Kokoro init: {}", e.what());
                    return;
                }
                for (const auto &piece : shared->pieces) {
                    if (stop && stop->load())
                        break;
                    std::vector<float> samples;
                    try {
                        samples = tts->synthesize(piece, speed);
                    } catch (const std::exception &e) {
                        std::fprintf(stderr, "[kokoro] chunk synthesis error: %s\n", e.what());
                        continue;
                    }
                    apply_gain(samples, volume);
                    if (!tx.send(std::move(samples)))
                        break;
                }
                tx.send(std::nullopt);
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it becomes a
                // flag that the caller turns into an Error.
                shared->failed = true;
            }
        });
    } catch (const std::system_error &e) {
        throw Error(fmt::format("Synthesis thread: {}", e.what()));
    }
    try {
        while (!(stop && stop->load())) {
            std::optional<std::vector<float>> piece;
            // The wait is limited so that stop is looked at about every 100 ms even while a slow
            // piece is being made.
            const auto got = rx.recv_for(std::chrono::milliseconds(100), piece);
            if (got == PieceChannel::Receiver::Got::Nothing)
                continue;
            if (got == PieceChannel::Receiver::Got::Closed || !piece)
                break;
            play_pcm(*piece, kokoro::kSampleRate, stop, device);
        }
    } catch (...) {
        // The playback error goes out at once: the thread is left to end at its next hand-over.
        rx.close();
        // A std::thread destroyed while still joinable terminates the process, so it has to be
        // detached before the rethrow.
        worker.detach();
        throw;
    }
    // Giving up the receiving end first makes a hand-over blocked on the full queue fail.
    rx.close();
    worker.join();
    if (shared->failed)
        throw Error("Synthesis thread panic");
    if (shared->error)
        throw Error(*shared->error);
}

void speak_text(const std::string &text, std::optional<std::uint32_t> voice, float speed) {
    if (const auto *s = stand_ins(); s && s->speak)
        return s->speak(text, voice, speed);
    std::string cleaned = tts_preprocess::prepare_for_tts(text);
    if (cleaned.empty())
        cleaned = text;
    const std::uint32_t index = voice.value_or(0);
    // This branch passes on no stop flag, and say_speak's default language "en" keeps the chosen
    // English voice as it is.
    if (!kokoro::find_kokoro_model())
        return say_speak(cleaned, index, speed);
    // A stop asked for before this speech must not cut it short.
    const Flag stop = card_tts_abort();
    stop->store(false);
    tts_speak(cleaned, stop, index, speed, 1.0f);
}

std::vector<std::variant<std::vector<float>, std::string>>
synthesize_samples(const kokoro::KokoroTts &tts, const std::vector<std::string> &sentences,
                   float speed) {
    std::vector<std::variant<std::vector<float>, std::string>> out;
    out.reserve(sentences.size());
    for (const auto &s : sentences) {
        // Caught for each sentence alone, so entry i answers sentence i even after a failure:
        // three sentences with a bad second give samples, text, samples.
        try {
            out.emplace_back(tts.synthesize(s, speed));
        } catch (const std::exception &e) {
            out.emplace_back(std::string(e.what()));
        }
    }
    return out;
}

std::string synthesize_to_file(const std::string &text, const std::string &clip_id) {
    if (const auto *s = stand_ins(); s && s->synthesize)
        return s->synthesize(text, clip_id);
    const auto settings = card_tts_spec().resolved(kokoro_available(), true);
    return synthesize_to_file_with(text, clip_id, settings, false);
}

std::string synthesize_to_file_with(const std::string &text, const std::string &clip_id,
                                    const CardTtsSpec &settings, bool force) {
    if (settings.engine != "kokoro")
        throw Error(
            fmt::format("card clips for the {} engine are not written by the local synthesizer",
                        settings.engine));
    const fs::path dir = tts_cache_dir();
    try {
        // The learner's own clips: the folders are theirs alone.
        paths::create_private_dirs(dir);
    } catch (const std::system_error &e) {
        throw Error(fmt::format("TTS cache dir: {}", e.what()));
    }
    const auto [render, path] = clip_cache_decision(dir, clip_id, text, settings);
    // force overrules a reusable clip. The model is looked for only past this point, so a cached
    // clip can be returned without one.
    if (!render && !force) {
        prune_superseded_clips(dir, clip_id, path);
        return utf8::lossy(path.native());
    }
    const auto model = kokoro::find_kokoro_model();
    if (!model)
        throw Error(kLocalVoiceModelMissing);
    if (!kokoro::find_espeak())
        throw Error("espeak-ng not found");
    const auto pieces = kokoro::split_sentences(text);
    std::unique_ptr<kokoro::KokoroTts> tts;
    try {
        tts =
            std::make_unique<kokoro::KokoroTts>(model->model, model->voices, settings.voice_index);
    } catch (const std::exception &e) {
        throw Error(fmt::format("Kokoro init: {}", e.what()));
    }
    std::vector<float> samples;
    std::optional<std::string> last_error;
    // The clip is the successful pieces joined in order, with no silence added between them; a
    // failed piece is logged and missing from it.
    for (auto &result : synthesize_samples(*tts, pieces, settings.speed)) {
        if (auto *got = std::get_if<std::vector<float>>(&result)) {
            samples.insert(samples.end(), got->begin(), got->end());
        } else {
            const auto &message = std::get<std::string>(result);
            std::fprintf(stderr, "[kokoro] synthesis error: %s\n", message.c_str());
            last_error = message;
        }
    }
    // Only a clip without a single sample is an error. It carries the last failure's text, or the
    // fixed one when no piece failed, as with a text that splits into none.
    if (samples.empty())
        throw Error(last_error.value_or("Kokoro produced no audio"));
    save_clip_wav(samples, kokoro::kSampleRate, path);
    // Pruning comes after the save, so a synthesis that throws above leaves the earlier clips in
    // place.
    prune_superseded_clips(dir, clip_id, path);
    return utf8::lossy(path.native());
}

// ---- a conversation's synthesizer -------------------------------------------------------------

std::vector<float> SessionTts::synthesize(std::string_view text, float speed) const {
    if (const auto *say = std::get_if<Say>(&v_)) {
        auto [samples, rate] =
            say_render(std::string(text), say->voice_index, speed, say->language);
        return resample_linear(samples, rate, kokoro::kSampleRate);
    }
    const auto *local = std::get_if<Kokoro>(&v_);
    // The cloud alternative ends up here, and so does a Kokoro one whose engine was not filled in.
    if (!local || !local->engine || !local->engine->tts)
        throw Error("The cloud voice speaks through its streaming socket");
    // Copies of a SessionTts share one engine through the shared pointer, so the lock lets one
    // synthesis run at a time while others wait.
    std::lock_guard lock(local->engine->mu);
    return local->engine->tts->synthesize(text, speed);
}

std::string session_tts_voice_id(const SessionTts &tts) {
    if (const auto *cloud = std::get_if<SessionTts::Cartesia>(&tts.variant()))
        return cloud->voice_id;
    return "";
}

std::thread spawn_session_synthesis(SentenceChannel::Receiver sentences,
                                    voice_speaker::ReplySender audio,
                                    std::shared_ptr<const SessionTts> tts, Flag interrupt,
                                    float speed, float volume) {
    return std::thread([sentences = std::move(sentences), audio = std::move(audio),
                        tts = std::move(tts), interrupt = std::move(interrupt), speed,
                        volume]() mutable {
        std::optional<std::string> sentence;
        // A failed recv means the queue has closed, and an empty optional is the end mark; either
        // ends the loop.
        while (sentences.recv(sentence) && sentence) {
            // Looked at only between sentences: one already being synthesized is finished and
            // handed over even if the flag is raised meanwhile.
            if (interrupt && interrupt->load())
                break;
            const std::string cleaned = tts_preprocess::prepare_for_tts(*sentence);
            // Unlike in speak_text, a sentence that cleaning empties is dropped, not spoken raw.
            if (cleaned.empty())
                continue;
            std::vector<float> samples;
            try {
                samples = tts->synthesize(cleaned, speed);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "[tts] %s\n", e.what());
                continue;
            }
            apply_gain(samples, volume);
            audio.send(std::move(samples));
        }
        // Sent after every way out of the loop, the interrupt included, so the receiver gets its
        // mark for a reply that was cut short too.
        audio.send(voice_speaker::EndOfReply{});
    });
}

} // namespace lumora::voice_chat
