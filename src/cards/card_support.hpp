#pragma once
// Small routines of the vocabulary area that several card commands and the background sentence
// work share, and two reply records of those commands. (The example context and the model
// temperature are beside the sentence task, in sentence_gen.)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumora::vocabulary {

// The reply of the voice-capture command: {"transcript", "vadApplied"}.
struct VoiceCapture {
    std::string transcript;
    bool vad_applied = false;
    bool operator==(const VoiceCapture &) const = default;
};
void to_json(nlohmann::ordered_json &j, const VoiceCapture &v);

// The reply of the IPA fill: {"ipaUs", "ipaUk"}, null when there is none.
struct CardIpa {
    std::optional<std::string> ipa_us;
    std::optional<std::string> ipa_uk;
    bool operator==(const CardIpa &) const = default;
};
void to_json(nlohmann::ordered_json &j, const CardIpa &v);

// The learner's uploaded clip of a card: none recorded, present (its path), or recorded but gone.
struct UploadedClip {
    enum class State { None, Present, Missing };
    State state = State::None;
    std::string path; // Present only
    bool operator==(const UploadedClip &) const = default;
};

// Whether word extraction may try the cloud lexical service: both the endpoint and the learner's
// token are given and neither is blank.
bool should_try_lexical(const std::optional<std::string> &access_token,
                        const std::optional<std::string> &lexical_base_url);

// The sense a card teaches, from its stored answer: the contextual meaning trimmed, else the
// definition trimmed; none when both are blank or the text is absent or does not read.
std::optional<std::string> sense_from_cached_answer(const std::optional<std::string> &stored);

// Example `index` of the stored answer, untrimmed. Throws lumora::Error "card has no generated
// answer yet", "cached answer is unreadable: {}" or "card has no example sentence at index {}"
// (past the end, or blank).
std::string example_at(const std::optional<std::string> &stored, std::size_t index);

// The path when its metadata can be read, else none.
std::optional<std::string> vad_readiness(const std::string &path);
UploadedClip uploaded_clip_state(const std::optional<std::string> &path);

// A new empty file, created exclusively (never one that was already there), for a converted
// upload: "card_audio_{id}_{accent}_{ns:016x}_{n:04x}.wav" in a folder of this user's alone
// (mode 0700, owned by them, not a link) in the system temporary folder. The card id and accent
// keep only their ASCII letters, digits, "_" and "-", so no outside text names another place.
// `n` is a per-thread counter. Throws lumora::Error "card audio temp file: {}".
std::filesystem::path unique_temp_audio_path(std::string_view card_id, std::string_view accent);

// Deletes its file when it goes; a failed or needless delete is ignored.
class TempFileGuard {
  public:
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFileGuard();
    TempFileGuard(const TempFileGuard &) = delete;
    TempFileGuard &operator=(const TempFileGuard &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace lumora::vocabulary
