#include "voice_chat/speech.hpp"

#include "base/error.hpp"

namespace lumora::voice_chat {

// No audio device or voice engine is built into the program yet; these answer as a machine
// without them would.

std::vector<float> record_turn(const RecordTurnOptions &) { throw Error("No audio input device"); }

void play_wav_file(const std::string &) { throw Error("No audio output device"); }

std::string synthesize_to_file(const std::string &, const std::string &) {
    throw Error("no card voice is available");
}

std::string synthesize_to_file_with(const std::string &, const std::string &, const CardTtsSpec &,
                                    bool) {
    throw Error("no card voice is available");
}

void speak_text(const std::string &, std::optional<std::uint32_t>, float) {
    throw Error("no card voice is available");
}

} // namespace lumora::voice_chat
