/*
 * Groups consecutive cues into windows by first collecting the start positions and then building
 * one chunk per start, with its joined text and time span.
 */
#include "search/memory/chunking.hpp"

#include <algorithm>

namespace lumora::chunking {

std::vector<SubtitleChunk> chunk_cues(const std::vector<CueRef> &cues, std::size_t window,
                                      std::size_t stride) {
    window = std::max<std::size_t>(window, 1);
    // A stride of 0 would keep the loop below from ever advancing.
    stride = std::max<std::size_t>(stride, 1);
    const std::size_t n = cues.size();
    std::vector<SubtitleChunk> out;
    if (n == 0)
        return out;
    std::vector<std::size_t> starts;
    // Stops short of the last full window, which is added separately. For 10 cues, window 4 and
    // stride 3 it gives 0 and 3, and the final start is 6.
    for (std::size_t u = 0; u + window < n; u += stride)
        starts.push_back(u);
    starts.push_back(n < window ? 0 : n - window);
    std::size_t last_start = n, last_end = n;
    for (std::size_t u : starts) {
        const std::size_t end = std::min(n, u + window);
        if (u == last_start && end == last_end)
            continue;
        last_start = u;
        last_end = end;
        SubtitleChunk c;
        for (std::size_t i = u; i < end; ++i) {
            c.cue_ids.push_back(cues[i].cue_id);
            if (i > u)
                c.text += ' ';
            c.text += cues[i].text;
        }
        c.first_cue_id = cues[u].cue_id;
        c.start_time = cues[u].start_time;
        c.end_time = cues[end - 1].end_time;
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace lumora::chunking
