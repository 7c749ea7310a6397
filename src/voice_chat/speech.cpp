#include "voice_chat/speech.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace lumora::voice_chat {
namespace {

std::atomic<const SpeechStandIns *> g_stand_ins{nullptr};

const SpeechStandIns *stand_ins() { return g_stand_ins.load(std::memory_order_acquire); }

// espeak-ng's own speed range, in words a minute.
constexpr float kBaseWordsPerMinute = 175.0f;
constexpr float kLeastWordsPerMinute = 80.0f;
constexpr float kMostWordsPerMinute = 450.0f;

} // namespace

const SpeechStandIns *speech_stand_ins() { return stand_ins(); }

ScopedSpeechStandIns::ScopedSpeechStandIns(SpeechStandIns stand_ins)
    : stand_ins_(std::move(stand_ins)) {
    g_stand_ins.store(&stand_ins_, std::memory_order_release);
}

ScopedSpeechStandIns::~ScopedSpeechStandIns() {
    g_stand_ins.store(nullptr, std::memory_order_release);
}

// The local voice model is not built in yet, so synthesis answers what it answers without its
// model, and callers fall back to speaking the text directly.
std::string synthesize_to_file(const std::string &text, const std::string &clip_id) {
    if (const auto *s = stand_ins(); s && s->synthesize)
        return s->synthesize(text, clip_id);
    throw Error(kLocalVoiceModelMissing);
}

std::string synthesize_to_file_with(const std::string &, const std::string &, const CardTtsSpec &,
                                    bool) {
    throw Error(kLocalVoiceModelMissing);
}

std::string speech_text(std::string_view text) {
    std::string out;
    bool space = false;
    for (char32_t c : utf8::code_points(text)) {
        // Control characters (line breaks included) would end or garble the line the voice reads.
        if (utf8::is_white_space(c) || c < 0x20 || c == 0x7f) {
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

std::vector<std::string> speak_args(float speed) {
    float wpm = kBaseWordsPerMinute * (std::isfinite(speed) && speed > 0 ? speed : 1.0f);
    wpm = std::clamp(wpm, kLeastWordsPerMinute, kMostWordsPerMinute);
    // The text goes on standard input, never among the arguments: a text starting with "-" would
    // be read as an option there (and "-w" writes a file).
    return {"-s", std::to_string(static_cast<int>(wpm)), "--stdin"};
}

// The system voice stand-in: espeak-ng speaking on the default output. The voice index belongs to
// the local voice model and has no meaning here.
void speak_text(const std::string &text, std::optional<std::uint32_t> voice, float speed) {
    if (const auto *s = stand_ins(); s && s->speak)
        return s->speak(text, voice, speed);
    const std::string line = speech_text(text);
    if (line.empty())
        return;
    process::Options options;
    options.in = process::Stdio::pipe;
    options.out = process::Stdio::null;
    options.err = process::Stdio::pipe;
    std::unique_ptr<process::Child> child;
    try {
        child = process::Child::spawn(kSpeechProgram, speak_args(speed), options);
    } catch (const std::system_error &) {
        throw Error(std::string(kSpeechProgram) + " not found");
    }
    try {
        child->write_stdin(line + "\n");
    } catch (const std::system_error &) {
        // The program ended before reading: its status and error text say why.
    }
    child->close_stdin();
    const auto out = process::collect(*child);
    if (!out.success())
        throw Error(std::string(kSpeechProgram) + " failed (" + out.status.display() +
                    "): " + std::string(utf8::trim(out.stderr_text)));
}

} // namespace lumora::voice_chat
