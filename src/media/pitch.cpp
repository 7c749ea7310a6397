/*
 * Finds the pitch of 8 kHz sound frame by frame, in semitones relative to 440 Hz. PitchTracker
 * buffers the pieces it is given, runs pitch_of_frame on each full window and keeps the overlap
 * for the next push. finish hands over the contour and resets the tracker; a tail shorter than a
 * window yields no value. The unvoiced mark -1.0 is stored, not computed, so it is compared
 * exactly.
 */
#include "media/pitch.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json_text.hpp"

namespace lumora::audio_analysis {

void to_json(nlohmann::json &j, const PitchContour &c) {
    j = nlohmann::json::object();
    j["frame_ms"] = c.frame_ms;
    nlohmann::json semitones = nlohmann::json::array();
    for (float v : c.semitones)
        semitones.push_back(json_text::float_value(v));
    j["semitones"] = std::move(semitones);
    j["min_semi"] = json_text::float_value(c.min_semi);
    j["max_semi"] = json_text::float_value(c.max_semi);
}

std::vector<float> voiced_semitones(std::span<const float> semitones) {
    std::vector<float> out;
    for (float v : semitones)
        if (v != -1.0f)
            out.push_back(v);
    return out;
}

// ---- pitch ----------------------------------------------------------------------------------

namespace {
constexpr std::size_t kPitchWindow = 200;
constexpr std::size_t kPitchHop = 80;
// At 8,000 samples per second these lags span 500 Hz down to about 60 Hz.
constexpr int kMinLag = 16;
constexpr int kMaxLag = 133;

// Sum over k < 200 - tau of (x[k] - x[k + tau])^2, in eight independent lanes so the compiler
// can keep it in vector registers.
float difference(const float *x, int tau) {
    // Longer lags leave fewer pairs: a lag of 133 leaves 67, of which the lanes take 64 and the
    // last loop 3.
    const int n = static_cast<int>(kPitchWindow) - tau;
    std::array<float, 8> acc{};
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int j = 0; j < 8; ++j) {
            float t = x[k + j] - x[k + j + tau];
            acc[j] += t * t;
        }
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; k < n; ++k) {
        float t = x[k] - x[k + tau];
        s += t * t;
    }
    return s;
}
} // namespace

float pitch_of_frame(const float *x) {
    float energy = 0.0f;
    for (std::size_t k = 0; k < kPitchWindow; ++k)
        energy += x[k] * x[k];
    // A mean square under 0.0001, an RMS of 0.01, counts as silence.
    if (energy / static_cast<float>(kPitchWindow) < 0.0001f)
        return -1.0f;

    // The normalised difference is computed only as far as the search needs it: lags beyond
    // the chosen dip's successor never change the answer.
    std::array<float, kMaxLag + 1> dn{};
    dn[0] = 1.0f;
    float running = 0.0f;
    int computed = 0;
    // Divides each difference by the mean of all differences up to that lag. The running sum needs
    // every lag from 1 in order, although the search starts at 16. A constant frame sums to zero
    // and gets 1, which is no dip.
    auto upto = [&](int tau) {
        while (computed < tau) {
            ++computed;
            float d = difference(x, computed);
            running += d;
            dn[computed] = running > 0.0f ? d * static_cast<float>(computed) / running : 1.0f;
        }
    };
    // Takes the first lag under the threshold, not the lowest of all, which may lie at a multiple
    // of the period and read as a lower octave.
    int tau = -1;
    for (int t = kMinLag; t <= kMaxLag; ++t) {
        upto(t);
        if (dn[t] < 0.15f) {
            tau = t;
            break;
        }
    }
    if (tau < 0)
        return -1.0f;
    // The threshold is crossed on the slope, so walk on to the bottom of the dip.
    int c = tau;
    while (c < kMaxLag) {
        upto(c + 1);
        if (dn[c + 1] < dn[c])
            ++c;
        else
            break;
    }
    // Fits a parabola through the dip and its neighbours: 0.2, 0.1, 0.12 move the lag by a third
    // of a sample. The largest lag has no right neighbour and stays whole.
    float lag = static_cast<float>(c);
    if (c < kMaxLag) {
        upto(c + 1);
        float h = dn[c - 1] + dn[c + 1] - 2.0f * dn[c];
        if (std::fabs(h) > 0.000000001f)
            lag = static_cast<float>(c) + (dn[c - 1] - dn[c + 1]) * 0.5f / h;
    }
    // A lag of 20 is 400 Hz, about -1.65 semitones.
    float f0 = 8000.0f / lag;
    return 12.0f * std::log2(f0 / 440.0f);
}

void PitchTracker::push(std::span<const float> samples) {
    buf_.insert(buf_.end(), samples.begin(), samples.end());
    run_frames();
}

void PitchTracker::run_frames() {
    // The hop is shorter than the window, so start_ cannot pass the buffer's end and the unsigned
    // subtraction cannot wrap.
    while (buf_.size() - start_ >= kPitchWindow) {
        float v = pitch_of_frame(buf_.data() + start_);
        out_.semitones.push_back(v);
        if (v != -1.0f) {
            // The first voiced frame replaces the default range, which would otherwise widen the
            // result.
            if (!any_voiced_) {
                out_.min_semi = out_.max_semi = v;
                any_voiced_ = true;
            } else {
                out_.min_semi = std::min(out_.min_semi, v);
                out_.max_semi = std::max(out_.max_semi, v);
            }
        }
        start_ += kPitchHop;
    }
    // Drop consumed samples now and then; the buffer stays a few thousand samples long.
    if (start_ >= 8192) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

PitchContour PitchTracker::finish() {
    PitchContour c = std::move(out_);
    if (!any_voiced_) {
        c.min_semi = -12.0f;
        c.max_semi = 12.0f;
    }
    c.frame_ms = 10;
    out_ = PitchContour{};
    buf_.clear();
    start_ = 0;
    any_voiced_ = false;
    return c;
}

PitchContour compute_pitch_from_pcm(std::span<const float> samples_8k) {
    PitchTracker t;
    t.push(samples_8k);
    return t.finish();
}

} // namespace lumora::audio_analysis
