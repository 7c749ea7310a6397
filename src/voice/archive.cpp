/*
 * Saves a voice session's tracks as WAV files, converts evaluation records to and from JSON, and
 * has a language model grade a transcript. Both ways of saving first check that something was
 * said, then take one UTC label that names all three files. An evaluation runs from
 * examiner_prompt through the caller's `call` to extract_json_object and parse_eval. The JSON
 * readers throw std::runtime_error, which voice_llm_eval turns into an Error that carries the
 * JSON.
 */
#include "voice/archive.hpp"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace lumora::voice_chat {

namespace fs = std::filesystem;

namespace {

// The lock covers only the snapshot, which is complete before the lock is released. The slower
// file writing in write_tracks then works on the copy and does not hold up other users of the
// track.
TrackSnapshot copy_track(Track &track) {
    std::lock_guard lock(track.mu);
    return track.snapshot();
}

bool track_empty(Track &track) {
    std::lock_guard lock(track.mu);
    return track.empty();
}

} // namespace

// Asks only the user and AI tracks, not the combined one. The two locks are taken one after the
// other, so this is not a single moment across both tracks.
bool nothing_said(const VoiceChatState &state) {
    return track_empty(*state.user_track) && track_empty(*state.ai_track);
}

std::string track_file_name(std::string_view label, std::string_view track) {
    return fmt::format("{}_{}.wav", label, track);
}

// Each track is copied just before its own file is written, so if the session is still recording,
// the later files can hold audio the earlier ones lack.
void write_tracks(const fs::path &folder, const std::string &label, const VoiceChatState &state) {
    save_session_wav(copy_track(*state.user_track), folder / track_file_name(label, "user"));
    save_session_wav(copy_track(*state.ai_track), folder / track_file_name(label, "ai"));
    save_session_wav(copy_track(*state.combined_track),
                     folder / track_file_name(label, "combined"));
}

// Accepts eight digits, an underscore and six digits, such as "12345678_123456". Only the shape is
// checked, not whether the digits form a real date and time. A label that passes holds no dot or
// path separator.
void validate_session_label(std::string_view label) {
    // The length is tested first, so label[8] is read only when it exists.
    bool ok = label.size() == 15 && label[8] == '_';
    for (std::size_t i = 0; ok && i < label.size(); ++i)
        if (i != 8 && (label[i] < '0' || label[i] > '9'))
            ok = false;
    if (!ok)
        throw Error(fmt::format("Invalid session label: {}", utf8::lossy(label)));
}

std::optional<std::string>
voice_save_recording(const VoiceChatState &state,
                     const std::function<std::optional<std::string>()> &pick_folder) {
    if (nothing_said(state))
        return std::nullopt;
    // Taken before the picker opens, so the file names do not depend on how long the user spends
    // choosing a folder.
    const std::string label = utc_timestamp_label();
    std::optional<std::string> folder;
    try {
        folder = pick_folder();
    } catch (const std::exception &e) {
        throw Error(fmt::format("Dialog task: {}", e.what()));
    }
    // A cancelled picker gives the same empty answer as a session where nothing was said; the
    // caller cannot tell the two apart.
    if (!folder)
        return std::nullopt;
    write_tracks(fs::path(*folder), label, state);
    return folder;
}

std::pair<std::string, std::string> voice_auto_save(const VoiceChatState &state,
                                                    const std::string &dir) {
    // Throws here, where voice_save_recording answers none for the same state.
    if (nothing_said(state))
        throw Error(kNothingRecorded);
    const std::string label = utc_timestamp_label();
    std::error_code ec;
    // A folder that already exists is no error. The error_code form is used so that a failure
    // reaches the caller as an Error with its own prefix and not as a filesystem exception.
    fs::create_directories(dir, ec);
    if (ec)
        throw Error(fmt::format("Create dir: {}", ec.message()));
    write_tracks(fs::path(dir), label, state);
    // With track_file_name, these two values are enough to find the three files again.
    return {dir, label};
}

// ---- records ------------------------------------------------------------------------------

namespace {

[[noreturn]] void wrong_type(const nlohmann::json &v, std::string_view key, const char *want) {
    throw std::runtime_error(
        fmt::format("invalid type: {} for `{}`, expected {}", v.type_name(), key, want));
}

// Whole numbers are accepted as well, so a band written as 6 reads as 6.0.
float read_f32(const nlohmann::json &v, std::string_view key) {
    if (!v.is_number())
        wrong_type(v, key, "a number");
    return v.get<float>();
}

std::uint32_t read_u32(const nlohmann::json &v, std::string_view key) {
    // nlohmann::json keeps signed and unsigned integers as separate kinds, so both are handled. A
    // parsed 7 is unsigned and returns here, while one assigned from a signed int takes the next
    // branch. 4294967296 is one too large and fails both tests, as do -1 and 7.0.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(v.get<std::int64_t>());
    wrong_type(v, key, "an unsigned 32-bit integer");
}

std::string read_text(const nlohmann::json &v, std::string_view key) {
    if (!v.is_string())
        wrong_type(v, key, "a string");
    return v.get<std::string>();
}

} // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the written text.
nlohmann::ordered_json to_json(const AcousticFeatures &a) {
    nlohmann::ordered_json j;
    j["speechRateWpm"] = json_text::float_value(a.speech_rate_wpm);
    j["longPauseCount"] = a.long_pause_count;
    j["avgPauseMs"] = json_text::float_value(a.avg_pause_ms);
    j["fillerCount"] = a.filler_count;
    j["userSpeechSeconds"] = json_text::float_value(a.user_speech_seconds);
    j["userWordCount"] = a.user_word_count;
    return j;
}

nlohmann::ordered_json to_json(const VoiceEvalResult &r) {
    nlohmann::ordered_json j;
    j["fluencyBand"] = json_text::float_value(r.fluency_band);
    j["fluencyFeedback"] = r.fluency_feedback;
    j["lexicalBand"] = json_text::float_value(r.lexical_band);
    j["lexicalFeedback"] = r.lexical_feedback;
    j["grammarBand"] = json_text::float_value(r.grammar_band);
    j["grammarFeedback"] = r.grammar_feedback;
    j["pronunciationBand"] = json_text::float_value(r.pronunciation_band);
    j["pronunciationFeedback"] = r.pronunciation_feedback;
    j["overallBand"] = json_text::float_value(r.overall_band);
    j["overallFeedback"] = r.overall_feedback;
    // The key is left out when there are no measurements; eval_from_json reads a missing key and a
    // null alike as none.
    if (r.acoustic)
        j["acoustic"] = to_json(*r.acoustic);
    return j;
}

// All six fields are required, unlike those of eval_from_json, and a null counts as a wrong type.
// Unknown keys are ignored.
AcousticFeatures acoustic_from_json(const nlohmann::json &v) {
    if (!v.is_object())
        throw std::runtime_error(
            fmt::format("invalid type: {}, expected struct AcousticFeatures", v.type_name()));
    // Returns a reference into `v`, so the lookup copies nothing; it is used up within the same
    // statement.
    auto field = [&](const char *key) -> const nlohmann::json & {
        const auto it = v.find(key);
        if (it == v.end())
            throw std::runtime_error(fmt::format("missing field `{}`", key));
        return *it;
    };
    AcousticFeatures a;
    a.speech_rate_wpm = read_f32(field("speechRateWpm"), "speechRateWpm");
    a.long_pause_count = read_u32(field("longPauseCount"), "longPauseCount");
    a.avg_pause_ms = read_f32(field("avgPauseMs"), "avgPauseMs");
    a.filler_count = read_u32(field("fillerCount"), "fillerCount");
    a.user_speech_seconds = read_f32(field("userSpeechSeconds"), "userSpeechSeconds");
    a.user_word_count = read_u32(field("userWordCount"), "userWordCount");
    return a;
}

// Missing keys are filled in, but a key of the wrong type, null included, still throws. From
// {"overallBand": 6.5} come an overall band of 6.5, four bands of 5.0 and the default feedback in
// all five texts. Bands are taken as given, with no check against the 1 to 9 scale.
VoiceEvalResult eval_from_json(const nlohmann::json &v) {
    if (!v.is_object())
        throw std::runtime_error(
            fmt::format("invalid type: {}, expected struct VoiceEvalResult", v.type_name()));
    VoiceEvalResult r;
    const std::string missing = default_missing_feedback();
    auto band = [&](const char *key, float &out) {
        const auto it = v.find(key);
        out = it == v.end() ? 5.0f : read_f32(*it, key);
    };
    auto feedback = [&](const char *key, std::string &out) {
        const auto it = v.find(key);
        out = it == v.end() ? missing : read_text(*it, key);
    };
    band("fluencyBand", r.fluency_band);
    feedback("fluencyFeedback", r.fluency_feedback);
    band("lexicalBand", r.lexical_band);
    feedback("lexicalFeedback", r.lexical_feedback);
    band("grammarBand", r.grammar_band);
    feedback("grammarFeedback", r.grammar_feedback);
    band("pronunciationBand", r.pronunciation_band);
    feedback("pronunciationFeedback", r.pronunciation_feedback);
    band("overallBand", r.overall_band);
    feedback("overallFeedback", r.overall_feedback);
    // An object that is present must be complete: one missing measurement fails the whole
    // evaluation.
    if (const auto it = v.find("acoustic"); it != v.end() && !it->is_null())
        r.acoustic = acoustic_from_json(*it);
    return r;
}

VoiceEvalResult parse_eval(std::string_view text) {
    return eval_from_json(json_strict::parse(text));
}

// ---- the speaking evaluation ----------------------------------------------------------------

namespace {

// The ten key names must match those read by eval_from_json. A key renamed on one side only would
// raise no error, because the reader would fill in 5.0 or the default feedback. The closing blank
// line separates these instructions from the block that examiner_prompt appends.
constexpr const char *kExaminerInstructions =
    "You are an IELTS Speaking examiner. Evaluate the candidate's transcript using the four "
    "official band descriptors. Each band is 1.0\u20139.0 in 0.5 increments. Output ONLY a JSON "
    "object \u2014 no markdown fences, no extra text.\n"
    "\n"
    "IELTS band-descriptor reminders (abbreviated):\n"
    "- 9.0: fluent without effort, fully accurate, sophisticated lexis, natural pronunciation\n"
    "- 7.0: extended discourse with occasional repetition; good lexical range with some "
    "less-common items; wide grammar range with mostly accurate complex structures; clear "
    "pronunciation, no strain on listener\n"
    "- 6.0: willing to speak at length though hesitation breaks coherence; resource sufficient "
    "with paraphrasing; mix of simple and complex with errors; generally understandable\n"
    "- 5.0: usually maintains flow but uses repetition/self-correction; limited resource forcing "
    "repetition; basic structures with limited range; pronunciation conveys meaning despite "
    "mispronunciations\n"
    "- 4.0: cannot respond without noticeable pauses; basic vocabulary; basic structures with "
    "frequent errors; pronunciation causes some strain\n"
    "\n"
    "CRITICAL: Your JSON MUST contain EXACTLY these 10 keys in this order. Do NOT omit ANY key. "
    "Do NOT add extra keys. Every Band is a number, every Feedback is a non-empty string:\n"
    "1) fluencyBand  2) fluencyFeedback  3) lexicalBand  4) lexicalFeedback  5) grammarBand  "
    "6) grammarFeedback  7) pronunciationBand  8) pronunciationFeedback  9) overallBand  "
    "10) overallFeedback\n"
    "\n"
    "Format (exact shape):\n"
    "{\"fluencyBand\":N.N,\"fluencyFeedback\":\"...\",\"lexicalBand\":N.N,\"lexicalFeedback\":"
    "\"...\",\"grammarBand\":N.N,\"grammarFeedback\":\"...\",\"pronunciationBand\":N.N,"
    "\"pronunciationFeedback\":\"...\",\"overallBand\":N.N,\"overallFeedback\":\"...\"}\n"
    "\n"
    "Scoring rules:\n"
    "- fluencyBand: speech rate naturalness, hesitation, self-correction, coherence of "
    "discourse.\n"
    "Use the acoustic measurements as evidence (very low wpm or many long pauses \u2192 cap below "
    "7).\n"
    "- lexicalBand: range and precision of vocabulary; use of less-common items; collocation; "
    "paraphrasing.\n"
    "- grammarBand: range and accuracy of structures; complex sentences; error density.\n"
    "- pronunciationBand: clarity inferred from acoustic measurements + presence/absence of "
    "likely mispronunciation (judged from any garbled transcript regions). If no acoustic data "
    "given, default to 6.0 and note the limitation.\n"
    "- overallBand: average of the four, rounded to nearest 0.5.\n"
    "- Each *Feedback string: 1\u20133 concise English sentences with 1 concrete improvement "
    "target.\n"
    "\n";

} // namespace

// Rates and pauses are rounded to whole numbers and speaking time to one decimal, so 142.4 wpm is
// shown as 142 and 61.26 s as 61.3. The text ends in a blank line to set it apart from the
// transcript.
std::string acoustic_block(const AcousticFeatures &a) {
    return fmt::format("Acoustic measurements (objective evidence):\n"
                       "- speech rate: {:.0f} wpm (typical native: 130\u2013160)\n"
                       "- long pauses (>1.5s): {} occurrences\n"
                       "- average pause: {:.0f} ms\n"
                       "- filler tokens (um/uh/er/hmm): {}\n"
                       "- total speaking time: {:.1f} s, {} words\n"
                       "\n",
                       a.speech_rate_wpm, a.long_pause_count, a.avg_pause_ms, a.filler_count,
                       a.user_speech_seconds, a.user_word_count);
}

std::string examiner_prompt(const std::string &transcript,
                            const std::optional<AcousticFeatures> &acoustic) {
    std::string prompt = kExaminerInstructions;
    // Without measurements the block is left out entirely, which is the case the instructions
    // cover by asking for a pronunciation band of 6.0.
    if (acoustic)
        prompt += acoustic_block(*acoustic);
    prompt += "Transcript:\n";
    prompt += transcript;
    return prompt;
}

// Sends everything as a single user message and makes one attempt, with no retry. A reply with no
// object or with an unreadable one becomes an Error; missing keys do not, as eval_from_json fills
// them in.
VoiceEvalResult voice_llm_eval(const std::string &transcript,
                               const std::optional<AcousticFeatures> &acoustic,
                               const EvalCall &call) {
    const std::vector<VoiceChatMessage> messages{{"user", examiner_prompt(transcript, acoustic)}};
    // The logged size is in bytes, so text outside ASCII shows a higher number than its count of
    // characters.
    std::fprintf(stderr, "[voice_eval] start: transcript_chars=%zu, acoustic=%s\n",
                 transcript.size(), acoustic ? "true" : "false");
    std::string reply;
    try {
        reply = call(messages, kEvalMaxTokens, kEvalTemperature);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[voice_eval] llm_reply failed: %s\n", e.what());
        // Rethrown unchanged, so the caller sees the original exception type and text.
        throw;
    }
    std::fprintf(stderr, "[voice_eval] llm_reply ok: %zu chars\n", reply.size());
    // The model may put other text around the object despite its instructions, so the object is
    // cut out before parsing.
    const auto object = extract_json_object(reply);
    if (!object) {
        // Cut by characters, not bytes, so the preview stays short and does not end in the middle
        // of a UTF-8 sequence.
        const std::string preview(utf8::first_chars(reply, kEvalPreviewChars));
        std::fprintf(stderr, "[voice_eval] no JSON object in response. preview: %s\n",
                     preview.c_str());
        throw Error(fmt::format("LLM returned no JSON. Response: {}", preview));
    }
    VoiceEvalResult result;
    try {
        result = parse_eval(*object);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[voice_eval] JSON parse failed: %s\nJSON: %s\n", e.what(),
                     object->c_str());
        // Unlike the preview above, this message carries the whole object, so its length depends
        // on the reply.
        throw Error(fmt::format("JSON parse: {}\nJSON: {}", e.what(), *object));
    }
    // The measurements are the caller's, never the model's.
    result.acoustic = acoustic;
    // Formatted with fmt because "{}" prints the shortest form, 6.5, where "%f" would print
    // 6.500000.
    std::fprintf(stderr, "[voice_eval] ok, overallBand=%s\n",
                 fmt::format("{}", result.overall_band).c_str());
    return result;
}

} // namespace lumora::voice_chat
