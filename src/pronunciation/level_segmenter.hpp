#pragma once
// Cutting a stream of equal frames into utterances by their level. A run of speech frames begins
// an utterance, with the frames just before it as lead-in; a run of silent frames or a length
// limit ends it. Frames between the two levels neither begin nor end one: inside an utterance
// they are kept and restart the silent count, outside they neither count as speech nor break a
// run of it. Instant shadowing and the hands-free recorder differ only in the numbers.
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace lumora::level_segmenter {

// The numbers both users share: 30 ms frames at 16 kHz, the two levels, five speech frames to
// begin and five frames of lead-in.
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr float kSpeechRms = 0.008f;
inline constexpr float kSilenceRms = 0.004f;
inline constexpr int kStartFrames = 5;
inline constexpr std::size_t kPrerollFrames = 5;

// Root mean square of a frame, summed in double; 0 for an empty one.
double frame_rms(std::span<const float> frame);

struct Params {
    std::size_t frame_samples; // the size of every frame pushed
    float speech_rms;          // at least: a speech frame
    float silence_rms;         // below: a silent frame
    int start_frames;          // consecutive speech frames that begin an utterance
    std::size_t preroll_frames;
    int end_silent_frames;  // consecutive silent frames that end it
    int kept_silent_frames; // of those, how many stay at its end
    int max_frames;         // its length limit, counting the frame that began it
};

enum class Step { None, Started, Finished };

class Segmenter {
  public:
    explicit Segmenter(const Params &params) : params_(params) {}

    Step push_frame(std::span<const float> frame);
    bool in_speech() const { return in_speech_; }
    // The utterance so far, empty before it begins; once finished, with only its kept silence.
    const std::vector<float> &samples() const { return samples_; }
    // Hands the utterance over and starts afresh; due after Finished, before the next frame.
    std::vector<float> release();
    // Ends the utterance in progress at once, as a run of silence would (only the kept silence
    // stays at its end), and hands it over; empty when none has begun. Starts afresh.
    std::vector<float> flush();

  private:
    void push_preroll(std::span<const float> frame);
    void append(std::span<const float> frame);
    Step finish();

    Params params_;
    std::vector<float> samples_;
    std::deque<std::vector<float>> preroll_;
    int speech_run_ = 0;
    int silent_run_ = 0;
    int frames_ = 0; // since the frame that began the utterance, that one included
    bool in_speech_ = false;
};

} // namespace lumora::level_segmenter
