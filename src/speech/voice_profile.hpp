#pragma once
// The learner's voice profile: speaker embeddings of the learner's own voice and their mean
// direction (the centroid), kept as one JSON file that enrollment extends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumora::voice_profile {

// An embedding less similar than this to the profile's centroid is taken for another voice.
inline constexpr float kSimilarityThreshold = 0.6f;

struct VoiceProfile {
    std::string user_id = "current_user";
    std::vector<std::vector<float>> embeddings;
    std::vector<float> centroid; // empty when there are no embeddings
    double total_duration_secs = 0.0;
    std::uint64_t segment_count = 0;
    std::uint64_t created_at = 0; // Unix seconds
    std::uint64_t updated_at = 0;

    // The profile in `path`; none when the file is missing, unreadable or not a valid profile
    // (all seven keys, none twice, as an object or as an array of the seven values in order).
    static std::optional<VoiceProfile> load(const std::filesystem::path &path);
    // A new empty profile, created and updated now.
    static VoiceProfile make_default();

    // Appends the embeddings and the seconds, marks the profile updated now, recomputes the
    // centroid, keeps only the embeddings at least kSimilarityThreshold similar to it and counts
    // them.
    void add_embeddings(const std::vector<std::vector<float>> &more, double seconds);
    // The element-wise mean over the first embedding's length, scaled to unit length when not
    // zero; empty without embeddings. 32-bit arithmetic.
    void compute_centroid();
    // Keeps the embeddings whose cosine similarity to the current centroid is at least
    // `threshold`, then recomputes the centroid and the count. Nothing changes without a
    // centroid or embeddings.
    void filter_by_similarity(float threshold);

    // One enrollment: the saved profile (or a new one) extended and saved again, with every
    // enrollment of the process taking its turn.
    static VoiceProfile enroll(const std::filesystem::path &path,
                               const std::vector<std::vector<float>> &more, double seconds);

    // Compact JSON, written to a temporary name beside `path` and renamed over it (the folder is
    // created when missing), so a reader never sees half a profile. Throws std::system_error or
    // lumora::Error with the cause.
    void save(const std::filesystem::path &path) const;
};

} // namespace lumora::voice_profile
