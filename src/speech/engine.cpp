/*
 * Turns audio samples into speech time spans and into recognized words. The span path sums samples
 * into frame levels, derives one threshold from the whole recording, then walks the levels once,
 * so the levels must be complete before any span is found. The word path checks a model folder,
 * builds one decoder from it and runs each utterance through that decoder under a mutex. The two
 * paths share no state.
 */
#include "speech/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <pocketsphinx.h>

#include "base/error.hpp"

namespace lumora::speech {
namespace fs = std::filesystem;

fs::path default_model_dir() {
    // A variable that is set but empty counts as unset.
    if (const char *v = std::getenv("LUMORA_POCKETSPHINX_MODEL"); v && *v)
        return v;
    return "/usr/share/pocketsphinx/model/en-us";
}

bool is_model_dir(const fs::path &path) {
    // With an error code, an unreadable path answers false instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(path / "en-us" / "mdef", ec) &&
           fs::is_regular_file(path / "en-us.lm.bin", ec) &&
           fs::is_regular_file(path / "cmudict-en-us.dict", ec);
}

void FrameLevels::push(std::span<const float> s) {
    for (float v : s) {
        // The sum and count survive between calls, so frame borders do not depend on piece sizes:
        // pushes of 100 and 100 samples close one frame at 160 and leave 40 pending.
        sum_ += static_cast<double>(v) * v;
        if (++filled_ == kFrame)
            close_frame();
    }
}

void FrameLevels::close_frame() {
    double rms = std::sqrt(sum_ / static_cast<double>(filled_));
    // The lower bound keeps log10 away from zero; digital silence comes out as -120 dB.
    db_.push_back(20.0 * std::log10(std::max(rms, 1e-6)));
    sum_ = 0;
    filled_ = 0;
}

std::vector<double> FrameLevels::finish() {
    if (filled_ > 0)
        close_frame();
    // A member is not moved implicitly on return; this hands the levels over without a copy, so
    // call it once, after the last push.
    return std::move(db_);
}

std::vector<SpeechSpan> speech_spans(std::span<const float> s, double max_secs) {
    FrameLevels levels;
    levels.push(s);
    return speech_spans_from_levels(levels.finish(), max_secs);
}

std::vector<SpeechSpan> speech_spans_from_levels(const std::vector<double> &db, double max_secs) {
    const std::size_t frames = db.size();
    if (frames == 0)
        return {};
    // The floor is a low percentile of the frame levels; speech stands 15 dB above it and above
    // an absolute -45 dBFS, so digital silence and steady noise both stay out.
    std::vector<double> sorted = db;
    // Works on a copy because the walk below needs the levels in time order. Only the element at
    // this index has to be in its sorted place: index 100 for 1000 frames.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(frames / 10), sorted.end());
    double floor_db = sorted[frames / 10];
    // A floor of -50 dB gives a threshold of -35; a floor of -70 would give -55, so -45 applies.
    double threshold = std::max(floor_db + 15.0, -45.0);

    std::vector<SpeechSpan> spans;
    constexpr std::size_t kBridge = 30, kPad = 10, kMinFrames = 5;
    std::size_t f = 0;
    while (f < frames) {
        if (db[f] < threshold) {
            ++f;
            continue;
        }
        std::size_t first = f, last = f, quiet = 0;
        // Up to 30 quiet frames in a row are bridged and the 31st ends the stretch; last stays on
        // the final loud frame, so trailing quiet is not counted.
        for (++f; f < frames; ++f) {
            if (db[f] >= threshold) {
                last = f;
                quiet = 0;
            } else if (++quiet > kBridge) {
                break;
            }
        }
        // The length is taken before padding and includes bridged gaps, so two single loud frames
        // 10 apart pass as 11.
        if (last - first + 1 < kMinFrames)
            continue;
        // The test avoids unsigned wrap-around near the start; e is exclusive.
        std::size_t b = first > kPad ? first - kPad : 0;
        std::size_t e = std::min(frames, last + 1 + kPad);
        const auto max_frames = static_cast<std::size_t>(max_secs * 100.0);
        // An overlong stretch is cut at its quietest frame near the limit.
        while (e - b > max_frames) {
            // Searching only the second half of the limit avoids tiny pieces. At 15 s, a
            // 2000-frame stretch from 0 is searched from 750 to 1499; a cut at 1200 gives 0-12 s
            // and 12-20 s.
            std::size_t lo = b + max_frames / 2, hi = b + max_frames;
            std::size_t cut = lo;
            for (std::size_t k = lo; k < hi; ++k)
                if (db[k] < db[cut])
                    cut = k;
            spans.push_back({b / 100.0, cut / 100.0});
            b = cut;
        }
        spans.push_back({b / 100.0, e / 100.0});
    }
    // Padding can make neighbours overlap; they are joined back to back instead.
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].start < spans[i - 1].end)
            spans[i].start = spans[i - 1].end;
    return spans;
}

std::shared_ptr<Engine> Engine::load(const fs::path &model_dir) {
    if (!is_model_dir(model_dir))
        throw Error("not a PocketSphinx model folder: " + model_dir.string());
    // These strings must outlive the call below, which receives pointers into them.
    std::string hmm = (model_dir / "en-us").string();
    std::string lm = (model_dir / "en-us.lm.bin").string();
    std::string dict = (model_dir / "cmudict-en-us.dict").string();
    // Silence is kept so that frame numbers still count from the start of the samples. The
    // argument list must end with the null pointer.
    cmd_ln_t *config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                    dict.c_str(), "-logfn", "/dev/null", "-remove_silence", "no", nullptr);
    if (!config)
        throw Error("PocketSphinx configuration failed");
    ps_decoder_t *ps = ps_init(config);
    // The decoder holds its own reference to the configuration, so ours is dropped here, whether
    // or not ps_init succeeded.
    cmd_ln_free_r(config);
    if (!ps)
        throw Error("PocketSphinx could not load the model in " + model_dir.string());
    // The constructor is private, so make_shared cannot be used.
    return std::shared_ptr<Engine>(new Engine(ps));
}

Engine::~Engine() { ps_free(static_cast<ps_decoder_t *>(decoder_)); }

std::vector<RecognizedWord> Engine::recognize(std::span<const float> samples) {
    std::vector<std::int16_t> pcm(samples.size());
    // Samples beyond full scale are clamped instead of wrapping: 1.5 becomes 32767. Converting
    // before the lock keeps other callers waiting for the decoder alone.
    for (std::size_t i = 0; i < samples.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(
            std::clamp(std::lround(samples[i] * 32767.0f), -32768L, 32767L));
    // Held until the words are copied out, because the segments belong to the decoder's current
    // utterance.
    std::lock_guard lock(mu_);
    auto *ps = static_cast<ps_decoder_t *>(decoder_);
    std::vector<RecognizedWord> words;
    if (ps_start_utt(ps) < 0)
        throw Error("PocketSphinx could not start an utterance");
    // The last flag says the block is a whole utterance.
    ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(ps);
    int frame_rate = cmd_ln_int32_r(ps_get_config(ps), "-frate");
    if (frame_rate <= 0)
        frame_rate = 100;
    // ps_seg_next frees the iterator when it reaches the end, so the loop must run until it
    // returns null.
    for (ps_seg_t *seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
        std::string w = ps_seg_word(seg);
        // Silences, fillers ("<s>", "</s>", "<sil>", "[NOISE]") carry no text.
        if (w.empty() || w.front() == '<' || w.front() == '[' || w == "NULL")
            continue;
        // Alternative pronunciations are written "word(2)".
        if (auto p = w.find('('); p != std::string::npos && p > 0)
            w.resize(p);
        // The end frame is inclusive, hence the + 1: frames 50 to 74 at 100 per second give 0.50
        // to 0.75 s.
        int sf = 0, ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        words.push_back(
            {w, static_cast<double>(sf) / frame_rate, static_cast<double>(ef + 1) / frame_rate});
    }
    return words;
}

std::string Engine::transcribe(std::span<const float> samples) {
    std::string out;
    for (const auto &w : recognize(samples)) {
        if (!out.empty())
            out += ' ';
        out += w.text;
    }
    return out;
}

} // namespace lumora::speech
