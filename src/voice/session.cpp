/*
 * Runs a spoken conversation on a detached thread that alternates between recording the learner
 * and speaking an answer. The start function claims a shared active flag, and the thread sets up
 * its voice, recognizer and optional socket before it loops over turns. Within a turn, audio
 * becomes text, the text joins the history, and the history becomes a request whose reply flows
 * through queues to a playback thread. The stop, force-turn and interrupt flags are shared with
 * the rest of the application, so they are read again between steps. A global count of live
 * threads lets the exit work wait for them.
 */
#include "voice/session.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "base/random_id.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "cloud/access_token_client.hpp"
#include "speech/stt.hpp"
#include "voice/capture.hpp"
#include "voice/cartesia.hpp"
#include "voice/cartesia_ws/cartesia_ws.hpp"
#include "voice/kokoro/kokoro.hpp"
#include "voice/playback.hpp"
#include "voice/recording.hpp"
#include "voice/reply.hpp"
#include "voice/speech.hpp"
#include "voice/voice_speaker.hpp"

namespace lumora::voice_chat {

namespace {

using namespace std::chrono_literals;

// Playback rate for both voices that go through local_reply(); the cloud path uses
// cartesia::kSampleRate instead.
constexpr std::uint32_t kLocalRate = 24000;
// Turns a count of silent frames into time for the turn clock: 50 frames are 1500 ms.
constexpr std::uint32_t kFrameMs = 30;
// Pause after a failed recording, so that a device that keeps failing does not make the loop spin.
constexpr auto kRecordRetry = 300ms;

// Session threads still running, for the exit work.
std::mutex g_sessions_mu;
std::condition_variable g_sessions_cv;
// Guarded by g_sessions_mu; wait_for_sessions() sleeps until it is back to 0.
int g_sessions = 0;

// Holds one place in g_sessions for as long as it lives. A copy would lower the count without
// having raised it, so the thread's closure shares a single instance through a shared_ptr.
struct SessionCount {
    SessionCount() {
        std::lock_guard lock(g_sessions_mu);
        ++g_sessions;
    }
    ~SessionCount() {
        {
            // The inner scope releases the mutex before the notification, so a woken waiter can
            // take it at once.
            std::lock_guard lock(g_sessions_mu);
            --g_sessions;
        }
        g_sessions_cv.notify_all();
    }
};

// Tells a deliberate setting from a neutral one with some tolerance: 1.005 still counts as one,
// 1.02 does not.
bool differs_from_one(float v) { return std::fabs(v - 1.0f) > 0.01f; }

// How a turn's reply ended: spoken (the turn's end follows), failed (already back to listening),
// or the session is over.
enum class ReplyEnd { Spoken, Failed, SessionOver };

// A start-up failure of the session: one "error", the active flag down, no "idle".
struct StartupFailure {
    std::string message;
};

// One conversation, used by its own thread alone. The history, turn counter and handles below
// therefore need no lock, while what is reached through state_ is shared with other threads.
class Session {
  public:
    Session(App &app, VoiceChatState state, SessionSettings settings, SessionIo io,
            std::optional<std::string> vendor_key)
        : app_(app), state_(std::move(state)), s_(std::move(settings)), io_(std::move(io)),
          vendor_key_(std::move(vendor_key)), log_(logging::logger(kSessionLogTarget)) {}

    // Start-up and the loop are caught separately because they end differently. A failed start()
    // reports the error and releases the claim without going through finish(); an exception out of
    // loop() is reported and then still passes through finish(), which closes the socket and emits
    // "idle".
    void run() {
        try {
            start();
        } catch (const StartupFailure &f) {
            emit_error(app_, f.message);
            state_.active->store(false);
            return;
        } catch (const std::exception &e) {
            emit_error(app_, e.what());
            state_.active->store(false);
            return;
        }
        try {
            loop();
        } catch (const std::exception &e) {
            // Nothing below is meant to throw; should it, the learner still sees why it ended.
            emit_error(app_, e.what());
        }
        finish();
    }

  private:
    void start();
    void loop();
    // One turn; false when the session ends.
    bool turn();
    ReplyEnd local_reply(const std::vector<VoiceChatMessage> &context,
                         const std::string &transcript, const std::shared_ptr<TurnClock> &clock);
    ReplyEnd cloud_reply(const std::vector<VoiceChatMessage> &context,
                         const std::string &transcript, const std::shared_ptr<TurnClock> &clock,
                         std::future<void> &ping);
    void wait_for_prefill();
    void back_to_listening() { emit(app_, "listening", std::nullopt, std::nullopt); }
    // A failure after the learner's message was recorded: the history as before the turn.
    void take_back_user_message() {
        // The role check keeps an earlier assistant message in place when the last entry is not
        // the learner's.
        if (!history_.empty() && history_.back().role == "user")
            history_.pop_back();
    }
    // The active flag goes down before "idle" is emitted, so a new start made in answer to that
    // event is not refused because of this session.
    void finish() {
        if (socket_)
            socket_->close();
        state_.active->store(false);
        emit(app_, "idle", std::nullopt, std::nullopt);
    }

    App &app_;
    VoiceChatState state_;
    SessionSettings s_;
    SessionIo io_;
    // Set when the cloud voice is used without a configured proxy; its presence decides how
    // start() connects the socket.
    std::optional<std::string> vendor_key_;
    std::shared_ptr<spdlog::logger> log_;

    // The system prompt is not in here; it is passed separately each time a request is built.
    std::vector<VoiceChatMessage> history_;
    std::shared_ptr<const SessionTts> tts_;
    std::shared_ptr<const stt::SttBackend> stt_;
    // Null unless the cloud voice is used; turn() chooses between cloud_reply() and local_reply()
    // by this pointer.
    std::shared_ptr<cartesia_ws::CartesiaWebSocket> socket_;
    // Shared by all read-aheads of the session, so wait_for_prefill() can wait for one that is
    // still running.
    std::shared_ptr<PrefillGate> gate_;
    // Counts the recordings that reached transcription, including those that turn out to hold no
    // words.
    std::uint64_t turn_ = 0;
};

// Builds everything the loop relies on, and leaves by an exception at the first part that cannot
// be had. The synthesizer comes before the socket because the socket takes its voice id from it.
void Session::start() {
    history_ = s_.history;
    // The synthesizer.
    if (s_.cloud_voice()) {
        tts_ = std::make_shared<SessionTts>(SessionTts::Cartesia{s_.cartesia_voice_id});
    } else if (s_.system_voice()) {
        // The system voice chosen is the one needed: the local model plays no part.
        if (!kokoro::find_espeak())
            throw StartupFailure{kokoro::kEspeakNotFound};
        tts_ = std::make_shared<SessionTts>(SessionTts::Say{s_.voice_index, s_.language});
    } else {
        const auto model = kokoro::find_kokoro_model();
        if (!model)
            throw StartupFailure{kKokoroModelNotFound};
        // The local model needs espeak as well, so a model that was found is not enough.
        if (!kokoro::find_espeak())
            throw StartupFailure{kokoro::kEspeakNotFound};
        auto engine = std::make_shared<LockedKokoro>();
        try {
            engine->tts =
                std::make_unique<kokoro::KokoroTts>(model->model, model->voices, s_.voice_index);
        } catch (const std::exception &e) {
            throw StartupFailure{fmt::format("Kokoro init: {}", e.what())};
        }
        tts_ = std::make_shared<SessionTts>(SessionTts::Kokoro{std::move(engine)});
    }

    // The recognizer: the one in the slot when it was built for the same model.
    std::string model_path;
    try {
        model_path = stt::find_whisper_model_for(s_.language);
    } catch (const std::exception &e) {
        throw StartupFailure{e.what()};
    }
    stt_ = stt::SttBackend::cached_for(*state_.stt_cache, model_path);
    if (stt_) {
        std::fprintf(stderr, "[stt] reusing cached backend\n");
    } else {
        const auto program = stt::find_whisper_cli();
        try {
            // Errors of type Error get the "STT init" wording; anything else thrown here is
            // reported as a failure of the task.
            stt_ =
                runtime::run_blocking([&] { return stt::SttBackend::create(model_path, program); });
        } catch (const Error &e) {
            throw StartupFailure{fmt::format("STT init: {}", e.what())};
        } catch (const std::exception &e) {
            throw StartupFailure{fmt::format("STT init task: {}", e.what())};
        }
        // The lock covers the assignment alone, not the slow creation above. The session keeps its
        // own reference in stt_, so a later change of the slot does not take the recognizer away
        // from it.
        std::lock_guard lock(state_.stt_cache->mu);
        state_.stt_cache->backend = stt_;
    }

    // The cloud voice's socket, for the whole session.
    if (s_.cloud_voice()) {
        const std::string voice_id = session_tts_voice_id(*tts_);
        try {
            // With a vendor key the socket connects directly; without one it goes through the
            // proxy with the learner's access token.
            socket_ = vendor_key_
                          ? cartesia_ws::CartesiaWebSocket::connect_with_key(voice_id, s_.language,
                                                                             *vendor_key_)
                          : cartesia_ws::CartesiaWebSocket::connect_via_proxy(voice_id, s_.language,
                                                                              s_.access_token);
        } catch (const std::exception &e) {
            throw StartupFailure{fmt::format("Cartesia WS: {}", e.what())};
        }
    }

    gate_ = std::make_shared<PrefillGate>();
    // Uses the starting history, before anything has been said. The first turn waits at the same
    // gate before it sends its own request.
    spawn_prefill(
        prefill_context(s_.system_prompt, read_doc_context(*state_.doc_context), history_), gate_);
    back_to_listening();
}

void Session::loop() {
    while (turn()) {
    }
}

// Delays the turn's request while a read-ahead is running, but no longer than io_.prefill_wait. A
// timeout is logged and the turn goes on, so a slow read-ahead costs time and not the reply.
void Session::wait_for_prefill() {
    const auto started = std::chrono::steady_clock::now();
    if (!gate_->wait(io_.prefill_wait)) {
        log_->warn("[voice] turn {}: read-ahead still running after {:.0f}s; sending anyway", turn_,
                   std::chrono::duration<double>(io_.prefill_wait).count());
        return;
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    // Shorter waits are left out of the log; one of 1.24 s is logged as 1.2s.
    if (waited >= 100ms)
        log_->info("[voice] turn {}: waited {:.1f}s for the read-ahead", turn_, waited.count());
}

// True asks loop() for another pass, also after a failure the session can recover from; false ends
// the session. Each early return with true after the capture has already put the interface back to
// "listening", directly or through the reply method.
bool Session::turn() {
    if (state_.stop->load())
        return false;

    // Capture, with the level meter and the read-ahead that starts with the learner's speech.
    auto signal = std::make_shared<SpeechSignal>();
    // Tied to `signal`: the recorder fires it when speech starts, and it is dropped once recording
    // is over.
    spawn_turn_prefill(signal, s_.system_prompt, state_.doc_context, history_, gate_);
    bool from_interface = false;
    {
        // Decided once per turn: a non-zero source rate selects record_turn_hfp(). The lock is
        // released at the end of this scope, before the recorder is handed the same object.
        std::lock_guard lock(state_.hfp->mu);
        from_interface = state_.hfp->buffer.source_rate != 0;
    }
    std::vector<float> samples;
    // An Error is kept here and handled after the meter thread has been joined; other exceptions
    // end the session.
    std::optional<std::string> capture_error;
    std::thread meter;
    try {
        auto [level_tx, level_rx] = make_level_channel();
        meter = spawn_user_level_meter(app_, std::move(level_rx));
        // Declared inside the try block on purpose: it owns the sending end of the level channel
        // and is destroyed on leaving the block, before the meter is joined. If it lived longer,
        // the join could wait on a channel that is still open.
        RecordTurnOptions options;
        options.stop = state_.stop;
        options.force_turn = state_.force_turn;
        options.level.emplace(std::move(level_tx));
        options.speech_started = [signal] { signal->fire(); };
        options.end_silence_frames = s_.end_of_turn_frames;
        options.device = io_.input;
        samples = runtime::run_blocking([&] {
            return from_interface ? record_turn_hfp(options, *state_.hfp) : record_turn(options);
        });
    } catch (const Error &e) {
        capture_error = e.what();
    } catch (const std::exception &e) {
        signal->drop();
        // The thread must be joined before this return, because destroying a joinable std::thread
        // terminates the program. It is not joinable if the failure came before it was started.
        if (meter.joinable())
            meter.join();
        emit_error(app_, fmt::format("Record task: {}", e.what()));
        return false;
    }
    signal->drop(); // a turn without speech sends no read-ahead
    if (meter.joinable())
        meter.join();
    if (capture_error) {
        // kAborted ends the session; other recording errors lead to a pause and a new attempt.
        if (*capture_error == kAborted)
            return false;
        std::fprintf(stderr, "[voice] Record error: %s\n", capture_error->c_str());
        std::this_thread::sleep_for(kRecordRetry);
        back_to_listening();
        return true;
    }

    // A stop raised during the recording discards what was captured.
    if (state_.stop->load())
        return false;
    // Cleared after the capture and before any reply work, so an interrupt left from the previous
    // reply cannot cut off the new one.
    state_.interrupt->store(false);
    ++turn_;
    // The clock is told how much silence had passed before the turn was taken as finished: 83
    // frames give 2490 ms. The count is widened to 64 bits before the multiplication so the
    // product cannot overflow 32 bits.
    auto clock = std::make_shared<TurnClock>(
        std::chrono::milliseconds(std::uint64_t{s_.end_of_turn_frames} * kFrameMs));
    std::future<void> ping;
    // Checks the connection while transcription runs, and cloud_reply() collects the result. The
    // task holds its own reference to the socket. If the turn returns early, the destructor of
    // this std::async future waits for the task, and its exception is never seen.
    if (socket_)
        ping = std::async(std::launch::async, [socket = socket_] { socket->ensure_alive(); });

    // Transcription.
    emit(app_, "transcribing", std::nullopt, std::nullopt);
    std::string text;
    try {
        text = runtime::run_blocking([&] { return stt_->transcribe(samples, s_.language); });
    } catch (const Error &e) {
        // An Error costs this turn only; any other exception, caught below, ends the session.
        emit_error(app_, fmt::format("Transcribe: {}", e.what()));
        back_to_listening();
        return true;
    } catch (const std::exception &e) {
        emit_error(app_, fmt::format("Transcribe task: {}", e.what()));
        return false;
    }
    clock->transcribed();
    const std::string transcript(utf8::trim(text));
    // A recording that yields nothing but white space leaves no trace in the tracks or the
    // history.
    if (transcript.empty()) {
        back_to_listening();
        return true;
    }

    // The learner's side: tracks, the turn recording, the history.
    apply_fade(samples, 16000);
    // The fade comes after transcription, so the recognizer heard the samples without it, while
    // the tracks and the saved recording get the faded ones.
    append_to_tracks(state_, TrackSide::User, samples);
    // Stays empty when recordings are off or saving failed; the transcript is emitted either way.
    std::optional<std::string> audio_path;
    if (s_.recordings) {
        try {
            // Private: the folder holds the learner's voice.
            paths::create_private_dirs(*s_.recordings);
            // Nanoseconds since the epoch keep the file names apart. A clock set before 1970 would
            // give a negative number, which is raised to 0 below.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            const auto path =
                *s_.recordings / fmt::format("voice_turn_{}.wav", std::max<std::int64_t>(ns, 0));
            save_wav_16k(samples, path);
            audio_path = path.string();
        } catch (const std::exception &) {
            // The turn goes on without its recording.
        }
    }
    emit_transcript(app_, transcript, audio_path);
    // Must come before turn_context(), which builds the request from the history. From here on, a
    // failed reply has to take this entry back, or the next request would carry a question without
    // an answer.
    history_.push_back({"user", transcript});
    // The document context is read anew each turn, so a change made during the session reaches the
    // next request.
    const auto context =
        turn_context(s_.system_prompt, read_doc_context(*state_.doc_context), history_);
    wait_for_prefill();

    const ReplyEnd end = socket_ ? cloud_reply(context, transcript, clock, ping)
                                 : local_reply(context, transcript, clock);
    // Failed gives true and the loop goes on; SessionOver gives false.
    if (end != ReplyEnd::Spoken)
        return end == ReplyEnd::Failed;

    log_->info("{}", clock->summary(static_cast<unsigned>(turn_)));
    // Looked at again after playback, so a stopped session goes to "idle" without announcing
    // "listening" first.
    if (state_.stop->load())
        return false;
    if (state_.interrupt->load())
        log_->info("[voice] turn {}: reply interrupted", turn_);
    back_to_listening();
    return true;
}

// Three stages run at once: this thread streams the model's text into the sentence channel, the
// synthesis thread turns sentences into audio, and the playback thread plays it. The same
// interrupt flag is given to all three.
ReplyEnd Session::local_reply(const std::vector<VoiceChatMessage> &context,
                              const std::string &transcript,
                              const std::shared_ptr<TurnClock> &clock) {
    auto [sentence_tx, sentence_rx] = LocalSentences::make(kLocalSentenceRoom);
    auto [audio_tx, audio_rx] = voice_speaker::make_reply_channel();
    std::thread synthesis = spawn_session_synthesis(std::move(sentence_rx), std::move(audio_tx),
                                                    tts_, state_.interrupt, s_.speed, s_.volume);
    std::thread playback = spawn_reply_playback(std::move(audio_rx), kLocalRate, state_.interrupt,
                                                app_, clock, state_, io_.output);
    // Both threads have to be joined on every way out, the failure path included.
    auto join = [&] {
        synthesis.join();
        playback.join();
    };
    std::string reply;
    try {
        // The local voice always streams: speech starts with the first sentence.
        reply = llm_stream_sentences(context, s_.max_tokens, state_.interrupt,
                                     std::move(sentence_tx), clock);
    } catch (const std::exception &e) {
        // Reported before the join, so the learner does not wait for sentences already under way
        // to learn of the failure.
        emit_error(app_, fmt::format("LLM: {}", e.what()));
        take_back_user_message();
        join();
        back_to_listening();
        return ReplyEnd::Failed;
    }
    // Comes before the join, so the text can appear while the voice is still speaking.
    if (record_reply(history_, reply))
        emit(app_, "speaking", transcript, reply);
    join();
    return ReplyEnd::Spoken;
}

// Here the calling thread drives the socket itself, with playback on a second thread and, when
// streaming, the model on a third. Without streaming, the whole reply is fetched and queued before
// any audio work begins.
ReplyEnd Session::cloud_reply(const std::vector<VoiceChatMessage> &context,
                              const std::string &transcript,
                              const std::shared_ptr<TurnClock> &clock, std::future<void> &ping) {
    try {
        // Waits for the connection check and rethrows its failure. An Error gives up this turn;
        // anything else ends the session.
        ping.get();
    } catch (const Error &e) {
        emit_error(app_, fmt::format("Cartesia WS: {}", e.what()));
        take_back_user_message();
        back_to_listening();
        return ReplyEnd::Failed;
    } catch (const std::exception &e) {
        emit_error(app_, fmt::format("WS ping task: {}", e.what()));
        return ReplyEnd::SessionOver;
    }

    // These ranges are narrower than the session's own: a speed of 2.0 becomes 1.5 here, and a
    // volume of 0.1 becomes 0.5.
    const float speed = std::clamp(s_.speed, 0.6f, 1.5f);
    const float volume = std::clamp(s_.volume, 0.5f, 2.0f);
    // Shared because the streaming task fills it while drive_turn() takes from it.
    auto sentences = std::make_shared<cartesia_ws::SentenceQueue>();
    std::future<std::string> streamed;
    std::string reply;
    cartesia::GenerationConfig from_text;
    if (s_.stream_llm) {
        // The captures are copies, so the task does not depend on this function's locals.
        streamed = std::async(std::launch::async, [context, max_tokens = s_.max_tokens,
                                                   cancel = state_.interrupt, sentences, clock] {
            return llm_stream_sentences_async(context, max_tokens, cancel, sentences, clock);
        });
    } else {
        try {
            // No playback thread exists yet, so this failure path has nothing to join.
            reply = llm_reply(context, s_.max_tokens, kWholeReplyTemperature);
        } catch (const std::exception &e) {
            emit_error(app_, fmt::format("LLM: {}", e.what()));
            take_back_user_message();
            back_to_listening();
            return ReplyEnd::Failed;
        }
        from_text = queue_whole_reply(reply, *sentences, clock);
    }

    // A speed set by the learner wins over one taken from the reply's text. With the setting at
    // 1.0 and 1.8 from the text, 1.5 is sent; with the setting at 1.2, the text's value is
    // ignored. When streaming, from_text keeps its defaults, so the learner's settings alone
    // count.
    cartesia::GenerationConfig generation;
    if (differs_from_one(speed))
        generation.speed = speed;
    else if (from_text.speed)
        generation.speed = std::clamp(*from_text.speed, 0.6f, 1.5f);
    generation.volume = differs_from_one(volume) ? std::optional<float>(volume) : from_text.volume;
    generation.emotion = from_text.emotion;

    auto [audio_tx, audio_rx] = voice_speaker::make_reply_channel();
    std::thread playback = spawn_reply_playback(std::move(audio_rx), cartesia::kSampleRate,
                                                state_.interrupt, app_, clock, state_, io_.output);
    const cartesia_ws::Wire wire{session_tts_voice_id(*tts_), s_.language, random_id::uuid_v4(),
                                 generation, s_.buffer_delay_ms};
    std::optional<cartesia_ws::TurnOutcome> outcome;
    std::string speech_error;
    {
        // Held for the whole spoken turn, because drive_turn() works on the stream by reference.
        std::lock_guard lock(socket_->mu);
        try {
            // A missing stream is thrown as an Error so that it takes the same path as a failure
            // while speaking.
            if (!socket_->stream)
                throw Error("not connected");
            outcome = cartesia_ws::drive_turn(
                *socket_->stream, wire, *sentences, *state_.interrupt,
                [&audio_tx](std::vector<float> chunk) { audio_tx.send(std::move(chunk)); });
        } catch (const std::exception &e) {
            speech_error = e.what();
        }
    }
    // Sent after a failure too, so playback learns that no more audio will come before it is
    // joined below.
    audio_tx.send(voice_speaker::EndOfReply{});

    if (s_.stream_llm) {
        try {
            // Waits for the model's stream to end, even when speech has already failed, because
            // the text is still needed for the history.
            reply = streamed.get();
        } catch (const Error &e) {
            emit_error(app_, fmt::format("LLM: {}", e.what()));
            take_back_user_message();
            playback.join();
            back_to_listening();
            return ReplyEnd::Failed;
        } catch (const std::exception &e) {
            emit_error(app_, fmt::format("LLM task: {}", e.what()));
            take_back_user_message();
            playback.join();
            back_to_listening();
            return ReplyEnd::Failed;
        }
    }

    if (outcome) {
        // An interrupted reply is metered by the characters actually sent, a complete one by its
        // trimmed text: "Good job." with spaces around it counts as 9. Nothing is recorded for a
        // count of zero or without a meter.
        const std::size_t chars = outcome->interrupted
                                      ? outcome->chars_sent
                                      : usage_reporter::char_count(utf8::trim(reply));
        if (chars > 0 && io_.meter)
            io_.meter->record(
                {usage_reporter::Service::Cartesia, static_cast<double>(chars), 1, std::nullopt},
                s_.access_token);
    } else {
        // Losing the voice does not fail the turn: the written reply is still recorded and shown
        // below.
        emit_error(app_, fmt::format("Cartesia TTS: {}", speech_error));
    }
    if (record_reply(history_, reply))
        emit(app_, "speaking", transcript, reply);
    playback.join();
    return ReplyEnd::Spoken;
}

} // namespace

// At 30 ms a frame this makes 900 ms for "quick", 2490 ms for "patient" and 1500 ms otherwise. An
// absent setting equals neither word and so gets 50.
std::uint32_t end_of_turn_frames(const std::optional<std::string> &setting) {
    if (setting == "quick")
        return 30;
    if (setting == "patient")
        return 83;
    return 50;
}

// `language` is not among the arguments and stays empty here; it has to be set on the result.
SessionSettings settle_session_settings(SessionArgs args) {
    SessionSettings s;
    s.system_prompt = std::move(args.system_prompt);
    s.history = std::move(args.initial_messages);
    s.max_tokens = args.max_tokens.value_or(256);
    s.voice_index = args.voice_index.value_or(0);
    // Out-of-range values are pulled to the nearest limit and not refused: a speed of 3.0 becomes
    // 2.0, and 0.2 becomes 0.5.
    s.speed = std::clamp(args.speed.value_or(1.0f), 0.5f, 2.0f);
    s.volume = std::clamp(args.volume.value_or(1.0f), 0.1f, 3.0f);
    s.engine = args.tts_engine.value_or("auto");
    s.cartesia_voice_id = std::string(cartesia::resolve_voice_id(args.cartesia_voice_id));
    s.stream_llm = args.stream_llm.value_or(false);
    // The type is spelled out because the int limits would otherwise clash with the unsigned value
    // when the template type is deduced.
    s.buffer_delay_ms = std::clamp<std::uint32_t>(args.buffer_delay_ms.value_or(200), 50, 1000);
    if (args.save_turns.value_or(false)) {
        try {
            s.recordings = paths::app_data_dir() / kRecordingsFolder;
        } catch (const std::exception &) {
            // No data folder: the session keeps no turn recordings.
        }
    }
    s.access_token = std::move(args.access_token);
    s.end_of_turn_frames = end_of_turn_frames(args.end_of_turn);
    return s;
}

void voice_session_start(App &app, VoiceChatState &state, SessionSettings settings, SessionIo io) {
    // The exchange tests and claims in one step, so of two starts at the same moment only one gets
    // through.
    if (state.active->exchange(true))
        throw Error(kSessionAlreadyActive);
    // Reset after the claim; done earlier, a refused start would wipe out a stop meant for the
    // running session.
    state.stop->store(false);
    state.force_turn->store(false);

    std::optional<std::string> vendor_key;
    if (settings.cloud_voice() && !access_token_client::proxy_configured()) {
        vendor_key = cartesia::read_api_key();
        if (!vendor_key) {
            // Every failure after the claim must lower the flag again, or no later session could
            // start.
            state.active->store(false);
            throw Error(cartesia::auth_not_set_text());
        }
    }
    for (const auto &track : {state.user_track, state.ai_track, state.combined_track}) {
        std::lock_guard lock(track->mu);
        track->clear();
    }
    try {
        // Counted before the thread runs, so the exit work cannot miss a session just started.
        auto counted = std::make_shared<SessionCount>();
        // The closure owns `counted` and outlives the Session object created in it, so the count
        // drops after the session is destroyed. If the thread cannot be created, the closure's
        // destruction gives the place back. `app` is held by reference and must stay alive until
        // the thread is done.
        std::thread([&app, state, settings = std::move(settings), io = std::move(io),
                     vendor_key = std::move(vendor_key), counted = std::move(counted)]() mutable {
            Session(app, std::move(state), std::move(settings), std::move(io),
                    std::move(vendor_key))
                .run();
        }).detach();
    } catch (const std::system_error &e) {
        state.active->store(false);
        throw Error(fmt::format("Voice session: {}", e.what()));
    }
}

bool wait_for_sessions(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_sessions_mu);
    // Returns at once when the count is already 0. The predicate is checked under the lock at each
    // wake-up, so a session ending while others still run does not end the wait.
    return g_sessions_cv.wait_for(lock, limit, [] { return g_sessions == 0; });
}

} // namespace lumora::voice_chat
