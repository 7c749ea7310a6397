/*
 * Prepares text for the cloud voice and turns one transcript into audio samples through a single
 * blocking HTTPS POST. The text functions strip markup and yield a transcript together with
 * settings or an emotion; the client then has the body builder clamp those settings and write the
 * JSON, collects the answer's bytes and decodes them once the transfer has ended. Tables are
 * constant and the patterns are compiled once per process, so calls share nothing that changes.
 * The environment is read afresh at each call, so a changed address counts from the next request
 * on.
 */
#include "voice/cartesia.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/env_files.hpp"
#include "base/error.hpp"
#include "base/json_text.hpp"
#include "base/pcre_regex.hpp"
#include "base/utf8.hpp"
#include "voice/tts_preprocess.hpp"

namespace lumora::cartesia {
namespace {

// Lower-case spellings: is_emotion_name compares exactly, so callers fold case first, as
// pop_sentence_emotion does. The count is part of the type; raising it without adding a name would
// leave an empty entry, and an empty name would then pass as an emotion.
constexpr std::array<std::string_view, 58> kEmotions{
    "happy",        "excited",    "enthusiastic",  "elated",       "euphoric",     "triumphant",
    "amazed",       "surprised",  "flirtatious",   "curious",      "content",      "peaceful",
    "serene",       "calm",       "grateful",      "affectionate", "trust",        "sympathetic",
    "anticipation", "mysterious", "angry",         "mad",          "outraged",     "frustrated",
    "agitated",     "threatened", "disgusted",     "contempt",     "envious",      "sarcastic",
    "ironic",       "sad",        "dejected",      "melancholic",  "disappointed", "hurt",
    "guilty",       "bored",      "tired",         "rejected",     "nostalgic",    "wistful",
    "apologetic",   "hesitant",   "insecure",      "confused",     "resigned",     "anxious",
    "panicked",     "alarmed",    "scared",        "neutral",      "proud",        "confident",
    "distant",      "skeptical",  "contemplative", "determined"};

struct EmojiEmotion {
    char32_t c;
    std::string_view emotion;
};
// Every emotion used here is also in kEmotions, so a result from an emoji needs no second check.
// Rows hold single code points, so an emoji followed by a variation selector still matches on its
// base: U+263A U+FE0F gives "content".
constexpr EmojiEmotion kEmojiEmotions[] = {
    {0x1F600, "excited"}, {0x1F603, "excited"}, {0x1F604, "excited"}, {0x1F606, "excited"},
    {0x1F60D, "excited"}, {0x1F64C, "excited"}, {0x1F929, "excited"}, {0x1F973, "excited"},
    {0x2728, "excited"},  {0x2B50, "excited"},  {0x1F389, "excited"}, {0x1F44F, "excited"},
    {0x1F496, "excited"}, {0x1F4AF, "excited"}, {0x1F525, "excited"}, {0x1F607, "content"},
    {0x1F60A, "content"}, {0x1F60C, "content"}, {0x1F642, "content"}, {0x2615, "content"},
    {0x263A, "content"},  {0x1F338, "content"}, {0x1F49A, "content"}, {0x1F614, "sad"},
    {0x1F61E, "sad"},     {0x1F622, "sad"},     {0x1F629, "sad"},     {0x1F62D, "sad"},
    {0x1F63F, "sad"},     {0x1F97A, "sad"},     {0x1F494, "sad"},     {0x1F61F, "scared"},
    {0x1F626, "scared"},  {0x1F628, "scared"},  {0x1F630, "scared"},  {0x1F631, "scared"},
    {0x1F976, "scared"},  {0x1F620, "angry"},   {0x1F621, "angry"},   {0x1F624, "angry"},
    {0x1F92C, "angry"},   {0x1F47F, "angry"},   {0x1F4A2, "angry"},
};

// Folds ASCII letters only, whatever the locale. Bytes of multi-byte UTF-8 characters lie outside
// A to Z, so valid text stays valid.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The first code point with a row wins, which need not be the first emoji: U+1F602 has no row, so
// U+1F602 U+1F622 gives "sad".
std::optional<std::string> first_emoji_emotion(std::string_view text) {
    for (char32_t c : utf8::code_points(text))
        if (auto e = emoji_to_emotion(c))
            return std::string(*e);
    return std::nullopt;
}

// Trimming comes first so that no single space is left at either end. "a \n b" becomes "a b", and
// a text of nothing but white space becomes empty, which callers can test for.
std::string collapse_white_space(std::string_view text) {
    static const pcre::Regex runs(R"(\s+)");
    return runs.replace_all(utf8::trim(text), " ");
}

} // namespace

nlohmann::ordered_json json_real(float v) {
    if (!std::isfinite(v))
        return nullptr;
    return json_text::float_value(v);
}

std::optional<std::string> read_api_key() {
    // getenv needs a terminating zero, which a string_view does not promise, hence the temporary
    // string.
    const char *raw = std::getenv(std::string(kApiKeyEnv).c_str());
    if (!raw || !utf8::is_valid(raw))
        return std::nullopt;
    const auto key = utf8::trim(raw);
    if (key.empty())
        return std::nullopt;
    // The trimmed view points into the environment's own storage, so the caller gets a copy.
    return std::string(key);
}

nlohmann::ordered_json to_json(const GenerationConfig &config) {
    // Made an object explicitly: a default-constructed value is null and would be written as
    // "null" instead of {}.
    auto j = nlohmann::ordered_json::object();
    if (config.emotion)
        j["emotion"] = *config.emotion;
    if (config.speed)
        j["speed"] = json_real(*config.speed);
    if (config.volume)
        j["volume"] = json_real(*config.volume);
    return j;
}

std::string auth_not_set_text() {
    return std::string("Cartesia auth not set: configure NORVANE_PROXY_URL (preferred) or "
                       "CARTESIA_API_KEY in ") +
           env_files::kDevEnvFile;
}

std::string base_url() {
    std::string base(kDefaultBaseUrl);
    const char *raw = std::getenv(std::string(kBaseUrlEnv).c_str());
    // A blank or non-UTF-8 variable counts as unset and leaves the default host in place; it is
    // not an error.
    if (raw && utf8::is_valid(raw) && !utf8::trim(raw).empty())
        base = std::string(utf8::trim(raw));
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (!base.starts_with("https://") || base.size() == std::string_view("https://").size())
        throw Error(fmt::format("{} must be an https URL", kBaseUrlEnv));
    return base;
}

CartesiaTts::CartesiaTts(std::string credential_) : credential(std::move(credential_)) {}

// Gathers the answer through the two callbacks and sorts failures by how far the exchange got. The
// callbacks refer to locals of this call, which outlive the blocking perform.
std::vector<float> CartesiaTts::synthesize(std::string_view text, std::string_view voice_id,
                                           std::string_view language,
                                           const GenerationConfig &config) const {
    http::Request req;
    req.method = "POST";
    try {
        req.url = base_url() + "/tts/bytes";
    } catch (const Error &e) {
        // Wrapped again so that a bad address carries the same prefix as a request that could not
        // be made.
        throw Error(fmt::format("Cartesia request: {}", e.what()));
    }
    req.headers = {{"X-API-Key", credential},
                   {"Cartesia-Version", std::string(kApiVersion)},
                   {"Content-Type", "application/json"}};
    // dump throws on strings that are not valid UTF-8, so transcript, voice id and language must
    // be valid by now.
    req.body = build_tts_body(text, voice_id, language, config).dump();
    req.timeouts = timeouts;
    // The status is kept as soon as it is known, so an answer that breaks off is told apart from
    // one that never came.
    std::optional<int> status;
    std::string body;
    req.on_response = [&](int s, const http::Headers &) {
        status = s;
        return true;
    };
    // Pieces are joined as raw bytes because a piece may end in the middle of a 4-byte sample;
    // decoding waits for the whole body.
    req.on_body = [&](std::string_view piece) {
        body.append(piece);
        return true;
    };
    http::Response resp;
    try {
        resp = http::perform(req);
    } catch (const http::TransportError &e) {
        if (!status)
            throw Error(fmt::format("Cartesia request: {}", e.what()));
        // A refusal that breaks off is still reported by its status, without the partial body; a
        // 2xx that breaks off falls through to "Cartesia body".
        if (*status < 200 || *status > 299)
            throw Error(fmt::format("Cartesia API {}: ", http::status_text(*status)));
        throw Error(fmt::format("Cartesia body: {}", e.what()));
    }
    // The transfer is complete here, so the body holds the vendor's explanation; it is made valid
    // UTF-8 for the message.
    if (!resp.success())
        throw Error(
            fmt::format("Cartesia API {}: {}", http::status_text(resp.status), utf8::lossy(body)));
    // f32le_samples would drop a remainder silently, so it is caught here: 10 bytes leave 2 over
    // and throw, 8 give two samples, and none give an empty result.
    if (body.size() % 4 != 0)
        throw Error(fmt::format("Cartesia: unexpected byte count {}", body.size()));
    return f32le_samples(body);
}

std::vector<float> f32le_samples(std::string_view bytes) {
    std::vector<float> samples(bytes.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Unsigned bytes keep values from 0x80 up from being sign-extended, and the shifts make
        // the result independent of the host's byte order and alignment. Bytes 00 00 80 3F give
        // 0x3F800000, which is 1.0.
        const auto *b = reinterpret_cast<const unsigned char *>(bytes.data() + 4 * i);
        const std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                   std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
        samples[i] = std::bit_cast<float>(bits);
    }
    return samples;
}

nlohmann::ordered_json build_tts_body(std::string_view transcript, std::string_view voice_id,
                                      std::string_view language, const GenerationConfig &config) {
    // Works on a copy, so the caller's settings keep their values. A speed of 0.3 is sent as 0.6
    // and one of 2.0 as 1.5, while an unset member stays unset.
    GenerationConfig clamped = config;
    if (clamped.speed)
        clamped.speed = std::clamp(*clamped.speed, 0.6f, 1.5f);
    if (clamped.volume)
        clamped.volume = std::clamp(*clamped.volume, 0.5f, 2.0f);
    // Members in the order of their keys.
    nlohmann::ordered_json body;
    auto generation = to_json(clamped);
    if (!generation.empty())
        body["generation_config"] = std::move(generation);
    // ordered_json writes members in the order they were added, so moving one of these assignments
    // changes the bytes sent.
    body["language"] = std::string(language);
    body["model_id"] = std::string(kModelId);
    // A braced list becomes a JSON object only while each element is a pair that starts with a
    // string; otherwise it would turn into an array.
    body["output_format"] = {
        {"container", "raw"}, {"encoding", "pcm_f32le"}, {"sample_rate", kSampleRate}};
    body["transcript"] = std::string(transcript);
    body["voice"] = {{"id", std::string(voice_id)}, {"mode", "id"}};
    return body;
}

const std::array<CloudVoice, 10> kVoices{{
    {"f786b574-daa5-4673-aa0c-cbe3e8534c02", "Katie"},
    {"228fca29-3a0a-435c-8728-5cb483251068", "Kiefer"},
    {"6ccbfb76-1fc6-48f7-b71d-91ac6298247b", "Tessa"},
    {"c961b81c-a935-4c17-bfb3-ba2239de8c2f", "Kyle"},
    {"0834f3df-e650-4766-a20c-5a93a43aa6e3", "Leo"},
    {"6776173b-fd72-460d-89b3-d85812ee518d", "Jace"},
    {"f4a3a8e4-694c-4c45-9ca0-27caf97901b5", "Gavin"},
    {"cbaf8084-f009-4838-a096-07ee2e6612b1", "Maya"},
    {"cc00e582-ed66-4004-8336-0175b85c85f6", "Dana"},
    {"26403c37-80c1-4a1a-8692-540551ca2ae5", "Marian"},
}};

// Returns the table's own id, not a view of the argument, so the result stays valid after the
// requested string is gone. A display name such as "Maya" is no id and yields the first voice.
std::string_view resolve_voice_id(const std::optional<std::string> &requested) {
    if (requested)
        for (const auto &v : kVoices)
            if (*requested == v.id)
                return v.id;
    return kVoices.front().id;
}

// Applies the patterns one after another, so each sees what the earlier ones left. Bold must be
// unwrapped before the single-asterisk pattern runs: "**hi** *waves*" becomes "hi *waves*" and
// then "hi", whereas the other order would eat the word inside the bold marks.
std::pair<std::string, GenerationConfig> normalize(std::string_view input) {
    static const pcre::Regex think(R"((?s)<think>.*?</think>)");
    static const pcre::Regex bold(R"(\*\*([^*]+)\*\*)");
    static const pcre::Regex heading(R"((?m)^#{1,6}\s*)");
    static const pcre::Regex inline_code("`([^`]+)`");
    static const pcre::Regex fenced("(?s)```.*?```");
    static const pcre::Regex asterisks(R"(\*[^*\n]+\*)");
    static const pcre::Regex laughter(
        "(?i)((?:ha){2,}|(?:he){2,}|ha{2,}|he{2,}|lol|lmao|\U0001F923|\U0001F602)");
    // Merges neighbouring tags: "haha lol ok" becomes "[laughter] [laughter] ok" and then
    // "[laughter] ok". The run swallows the white space after it, so the replacement brings its
    // own space.
    static const pcre::Regex laughter_run(R"((\[laughter\]\s*){2,})");
    std::string text = think.replace_all(input, "");
    text = bold.replace_all(text, "$1");
    text = heading.replace_all(text, "");
    text = inline_code.replace_all(text, "$1");
    text = fenced.replace_all(text, "");
    text = asterisks.replace_all(text, "");
    text = laughter.replace_all(text, "[laughter]");
    text = laughter_run.replace_all(text, "[laughter] ");
    GenerationConfig config;
    // Looks at the cleaned text, so dots inside a removed reasoning block do not slow the voice.
    // Three ASCII dots are needed; the single character U+2026 does not count.
    if (text.find("...") != std::string::npos)
        config.speed = 0.9f;
    return {collapse_white_space(text), config};
}

std::optional<std::string_view> emoji_to_emotion(char32_t c) {
    for (const auto &row : kEmojiEmotions)
        if (row.c == c)
            return row.emotion;
    return std::nullopt;
}

bool is_emotion_name(std::string_view name) {
    return std::find(kEmotions.begin(), kEmotions.end(), name) != kEmotions.end();
}

// Tries sources in falling priority: a known name in the first tag, an emoji in that tag, an emoji
// anywhere in the sentence, then the first element. "[EMOTION:Happy] Hi" gives "happy" and "Hi";
// with an unknown name in the tag, a U+1F622 later in the sentence gives "sad".
std::pair<std::string, std::optional<std::string>> pop_sentence_emotion(std::string_view input) {
    static const pcre::Regex tag(R"(\[EMOTION:([^\]]+)\])");
    static const pcre::Regex element(R"((?i)<emotion\s+value\s*=\s*["']?(\w+)["']?\s*/>)");
    // Kept unchanged to the end, since the matches take their groups from it and the emoji must
    // still be there when they are looked up.
    const std::string sentence = utf8::is_valid(input) ? std::string(input) : utf8::lossy(input);
    std::optional<std::string> emotion;
    if (auto m = tag.find(sentence)) {
        const auto inner = utf8::trim(m->group(sentence, 1));
        if (auto name = lower(inner); is_emotion_name(name))
            emotion = name;
        else
            emotion = first_emoji_emotion(inner);
    }
    if (!emotion)
        emotion = first_emoji_emotion(sentence);
    if (!emotion)
        if (auto m = element.find(sentence))
            if (auto name = lower(m->group(sentence, 1)); is_emotion_name(name))
                emotion = name;
    // All tags and elements go, also those whose emotion was not used. Collapsing comes last to
    // close the gaps: "Hi [EMOTION:sad] there" first leaves two spaces.
    std::string text = tag.replace_all(sentence, "");
    text = element.replace_all(text, "");
    text = tts_preprocess::remove_emojis(text);
    return {collapse_white_space(text), emotion};
}

} // namespace lumora::cartesia
