#pragma once
// The learner's voice profile: speaker embeddings of the learner's own voice and their mean
// direction (the centroid), kept as one JSON file that enrollment extends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumora::voice_profile {

struct VoiceProfile {
    std::string user_id = "current_user";
    std::vector<std::vector<float>> embeddings;
    std::vector<float> centroid; // empty when there are no embeddings
    double total_duration_secs = 0.0;
    std::uint64_t segment_count = 0;
    std::uint64_t created_at = 0; // Unix seconds
    std::uint64_t updated_at = 0;

    // The profile in `path`; none when the file is missing, unreadable or not a valid profile.
    static std::optional<VoiceProfile> load(const std::filesystem::path &path);
    // A new empty profile, created and updated now.
    static VoiceProfile make_default();

    // Appends the embeddings and the seconds, recomputes the centroid (element-wise mean over the
    // first embedding's length, scaled to unit length), keeps only the embeddings whose cosine
    // similarity to it is at least 0.6, recomputes the centroid over those and counts them.
    void add_embeddings(const std::vector<std::vector<float>> &more, double seconds);

    // Compact JSON, written to a temporary name beside `path` and renamed over it (the folder is
    // created when missing), so a reader never sees half a profile. Throws std::system_error or
    // lumora::Error with the cause.
    void save(const std::filesystem::path &path) const;
};

} // namespace lumora::voice_profile
