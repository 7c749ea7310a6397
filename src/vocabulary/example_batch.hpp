#pragma once
// The progress record of one media's example-sentence batch, kept by media id in the shared
// application state. Its interface form (keys "mediaId", "total", "done", "failed", "running",
// "error", "failedCardIds") belongs to the example-batch commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumora::vocabulary::example_batch {

struct BatchProgress {
    std::int64_t media_id = 0;
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    bool running = false;
    std::optional<std::string> error;
    std::vector<std::string> failed_card_ids;
};

} // namespace lumora::vocabulary::example_batch
