#pragma once
// The client of the cloud speech service's pronunciation assessment (short-audio recognition with
// a pronunciation-assessment header): where its credentials come from, the take turned into the
// 16 kHz mono WAV the service takes, the request and the reading of its reply.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace lumora::azure_speech {

inline constexpr std::string_view kKeyEnv = "AZURE_SPEECH_KEY";
inline constexpr std::string_view kRegionEnv = "AZURE_SPEECH_REGION";
// Replaces the whole regional base ("https://{region}.stt.speech.microsoft.com") when set: a
// test's loopback stand-in, or a private endpoint. Plain http is taken only for a loopback host.
inline constexpr std::string_view kBaseOverrideEnv = "AZURE_SPEECH_BASE_URL";
inline constexpr std::string_view kHostSuffix = ".stt.speech.microsoft.com";
inline constexpr std::string_view kPath = "/speech/recognition/conversation/cognitiveservices/v1";
inline constexpr std::string_view kContentType = "audio/wav; codecs=audio/pcm; samplerate=16000";
inline constexpr std::string_view kLegacyCredentialsFile = "azure_speech.json";
inline constexpr const char *kNotConfigured =
    "Azure pronunciation is not configured (no proxy and no AZURE_SPEECH_KEY).";
// The service answers within seconds; these only keep a dead or stalled one from holding the
// command for ever (the upload of a long take still has a minute and more).
inline constexpr http::Timeouts kTimeouts{std::chrono::seconds(10), std::chrono::seconds(120),
                                          std::chrono::seconds(30), 1};

struct AzureCredentials {
    std::string key;
    std::string region;
    bool operator==(const AzureCredentials &) const = default;
};

// AZURE_SPEECH_KEY and AZURE_SPEECH_REGION trimmed; none when either is unset, not UTF-8 or blank.
std::optional<AzureCredentials> read_credentials();

// The settings of the "Pronunciation-Assessment" header: compact JSON with the keys in the order
// the service documents ("ReferenceText", "GradingSystem", "Granularity", "Dimension",
// "EnableMiscue", "PhonemeAlphabet").
struct AssessmentConfig {
    std::string reference_text;
    std::string json() const;
    // Standard, padded Base64 of json().
    std::string header_value() const;
};

struct AssessmentResult {
    std::string recognition_status;
    std::optional<std::string> display_text;
    std::optional<float> accuracy_score;
    std::optional<float> fluency_score;
    std::optional<float> completeness_score;
    std::optional<float> pron_score;
    nlohmann::json raw;
};

// The reading of a reply document: the scores of the first "NBest" candidate, when there is one.
AssessmentResult read_result(nlohmann::json raw);
// The numeric member `key` of the first "NBest" candidate, narrowed to 32 bits.
std::optional<float> first_candidate_score(const nlohmann::json &raw, const char *key);

// The region trimmed, when it is a bare host label (a-z, 0-9, "-"); it becomes the first label of
// the service's host, so anything else could send the credential elsewhere. Throws lumora::Error.
std::string checked_region(std::string_view region);
// The URL of one assessment: the regional base (or the override), the path and
// "?language={language as a query value}&format=detailed". Throws lumora::Error for a refused
// region or override.
std::string assessment_url(std::string_view region, std::string_view language);

class AzureSpeechClient {
  public:
    struct SubscriptionKey {
        std::string key;
    };
    struct BearerToken {
        std::string token;
    };
    using Auth = std::variant<SubscriptionKey, BearerToken>;

    explicit AzureSpeechClient(const AzureCredentials &credentials,
                               http::Timeouts timeouts = kTimeouts);
    static AzureSpeechClient with_bearer_token(std::string token, std::string region,
                                               http::Timeouts timeouts = kTimeouts);

    // Sends the WAV bytes whole. Throws lumora::Error: "config json: {}", "Azure request: {}",
    // "Azure API {status}: {body}" (after an "[azure]" line on standard error), "Azure response
    // parse: {}", and the region's refusal.
    AssessmentResult assess(const std::string &wav, const std::string &reference_text,
                            const std::string &language) const;

    const Auth &auth() const { return auth_; }
    const std::string &region() const { return region_; }

  private:
    AzureSpeechClient(Auth auth, std::string region, http::Timeouts timeouts);
    Auth auth_;
    std::string region_;
    http::Timeouts timeouts_;
};

// The converter's 16 kHz mono 16-bit PCM WAV of the input, read from its standard output (no file
// is written). Throws lumora::Error: "invalid input path", "ffmpeg spawn: {}", "ffmpeg transcode
// failed: {standard error}", and the converter's time limit.
std::string transcode_to_wav_16k_mono(const std::string &ffmpeg,
                                      const std::filesystem::path &input);

// Seconds of 16 kHz 16-bit mono sound in WAV bytes of this size: max(n - 44, 0) / 2 / 16000.
double audio_seconds(std::uint64_t wav_bytes);

// Start-up: credentials are no longer kept on disk; the old file goes, silently.
void cleanup_legacy_credentials(const std::filesystem::path &app_data_dir);

} // namespace lumora::azure_speech
