// pocketsphinx-cli, the PocketSphinx companion: the command line and the SRT output of
// whisper.cpp's whisper-cli, with PocketSphinx doing the recognition, for English when no ggml
// model is present. It reads 16-bit (or float) WAV, recognises
// each stretch of speech and appends every finished cue to the SRT file at once, so a reader
// watching the file sees it grow.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "media/wav_io.hpp"
#include "speech/diarization/vad.hpp"
#include "speech/engine.hpp"

namespace fs = std::filesystem;
using namespace lumora;

namespace {

struct Options {
    std::string model;
    std::string input;
    std::string language = "en";
    std::string output_base;
    bool output_srt = false;
    bool no_timestamps = false;
    bool no_prints = false;
    bool vad = false;
    std::string vad_model;
    std::int64_t offset_ms = 0;
    std::int64_t duration_ms = 0;
    std::int64_t threads = 4; // whisper.cpp's default
};

struct Cue {
    double start = 0;
    double end = 0;
    std::string text;
};

// Ends at once, decoders still running or not: nothing is torn down under their feet.
[[noreturn]] void fail(const std::string &text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

std::int64_t to_int(const std::string &flag, const std::string &v) {
    try {
        std::size_t used = 0;
        long long n = std::stoll(v, &used);
        if (used != v.size())
            throw 0;
        return n;
    } catch (...) {
        fail(fmt::format("invalid value '{}' for {}", v, flag));
    }
}

Options parse(int argc, char **argv) {
    Options o;
    auto value = [&](int &i) -> std::string {
        if (i + 1 >= argc)
            fail(fmt::format("missing value for {}", argv[i]));
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-m" || a == "--model")
            o.model = value(i);
        else if (a == "-f" || a == "--file")
            o.input = value(i);
        else if (a == "-l" || a == "--language")
            o.language = value(i);
        else if (a == "-of" || a == "--output-file")
            o.output_base = value(i);
        else if (a == "-osrt" || a == "--output-srt")
            o.output_srt = true;
        else if (a == "-nt" || a == "--no-timestamps")
            o.no_timestamps = true;
        else if (a == "-np" || a == "--no-prints")
            o.no_prints = true;
        else if (a == "--vad")
            o.vad = true;
        else if (a == "-vm" || a == "--vad-model")
            o.vad_model = value(i);
        else if (a == "-ot" || a == "--offset-t")
            o.offset_ms = to_int(a, value(i));
        else if (a == "-d" || a == "--duration")
            o.duration_ms = to_int(a, value(i));
        // The most decoders that run at once.
        else if (a == "-t" || a == "--threads")
            o.threads = to_int(a, value(i));
        // Decoder tuning of whisper.cpp that has no PocketSphinx counterpart: accepted, unused.
        else if (a == "-p" || a == "--processors" || a == "-bs" || a == "--beam-size" ||
                 a == "-bo" || a == "--best-of" || a == "-tp" || a == "--temperature")
            value(i);
        else if (a == "-sns" || a == "--suppress-nst")
            ;
        else
            fail(fmt::format("unknown argument: {}", a));
    }
    if (o.model.empty())
        fail("no model given (-m)");
    if (o.input.empty())
        fail("no input file given (-f)");
    return o;
}

std::string srt_time(double secs) {
    auto ms = static_cast<std::int64_t>(std::llround(std::max(secs, 0.0) * 1000.0));
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

std::string console_time(double secs) {
    std::string t = srt_time(secs);
    t[8] = '.';
    return t;
}

// Words of one stretch become cues: a new cue starts after a pause of 0.6 s, at 6 s or at 14
// words, so cues stay readable.
void group_words(const std::vector<speech::RecognizedWord> &words, double base,
                 std::vector<Cue> &out) {
    Cue cue;
    int count = 0;
    for (const auto &w : words) {
        bool open = count > 0;
        if (open &&
            (w.start - cue.end + base > 0.6 || base + w.end - cue.start > 6.0 || count >= 14)) {
            out.push_back(cue);
            open = false;
            count = 0;
        }
        if (!open) {
            cue = Cue{base + w.start, base + w.end, w.text};
        } else {
            cue.end = base + w.end;
            cue.text += " " + w.text;
        }
        ++count;
    }
    if (count > 0)
        out.push_back(cue);
}

// The audio to transcribe, 16 kHz mono, over the window asked for (times stay those of the
// whole file). A 16 kHz file is read a stretch at a time and never held whole; another rate is
// resampled whole, as the resampler needs all of it, and then only the resampled copy is kept.
class Audio {
  public:
    void open(const std::string &path, std::int64_t offset_ms, std::int64_t duration_ms) {
        reader_.emplace(path);
        std::uint64_t total = reader_->frames();
        if (reader_->rate() != 16000) {
            reader_.reset();
            held_ = [&] {
                auto [mono, rate] = wav_io::load_mono_f32(path);
                return wav_io::ensure_16k(mono, rate);
            }();
            total = held_.size();
        }
        std::uint64_t begin = static_cast<std::uint64_t>(std::max<std::int64_t>(offset_ms, 0)) * 16;
        std::uint64_t end = total;
        if (duration_ms > 0)
            end = std::min(end, begin + static_cast<std::uint64_t>(duration_ms) * 16);
        begin_ = std::min(begin, end);
        size_ = static_cast<std::size_t>(end - begin_);
    }

    // Keeps the whole window in memory, for a reader that needs all of it at once.
    void hold() {
        if (!reader_)
            return;
        held_ = reader_->read(begin_, size_);
        held_from_ = begin_;
        size_ = held_.size();
        reader_.reset();
    }
    std::span<const float> held() const {
        return std::span<const float>(held_).subspan(begin_ - held_from_, size_);
    }

    // The speech stretches of the window, measured a piece at a time.
    std::vector<speech::SpeechSpan> speech_spans() {
        if (!reader_)
            return speech::speech_spans(held());
        constexpr std::size_t kPiece = 160 * 1000; // 10 s
        speech::FrameLevels levels;
        std::size_t read = 0;
        while (read < size_) {
            auto piece = reader_->read(begin_ + read, std::min(kPiece, size_ - read));
            if (piece.empty())
                break;
            levels.push(piece);
            read += piece.size();
        }
        // Data that ends before its header says ends the window there.
        size_ = read;
        return speech::speech_spans_from_levels(levels.finish());
    }

    std::size_t size() const { return size_; }
    double base_secs() const { return static_cast<double>(begin_) / 16000.0; }

    // Samples [b, e) of the window; safe from any thread.
    std::vector<float> stretch(std::size_t b, std::size_t e) {
        if (!reader_) {
            auto all = held();
            return {all.begin() + static_cast<std::ptrdiff_t>(b),
                    all.begin() + static_cast<std::ptrdiff_t>(e)};
        }
        std::lock_guard lock(mu_);
        return reader_->read(begin_ + b, e - b);
    }

  private:
    std::optional<wav_io::MonoReader> reader_;
    std::mutex mu_;
    std::vector<float> held_;
    std::uint64_t held_from_ = 0; // the file sample held_ begins with
    std::uint64_t begin_ = 0;
    std::size_t size_ = 0;
};

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Each decoder holds a whole model of its own: PocketSphinx shares nothing between decoders that
// run at once (even its language model keeps a lookup cache it writes while scoring). So the
// decoders are as many as fit this budget beside what the process already holds once the first
// model is in, that one always.
constexpr std::size_t kResidentBudget = std::size_t{320} << 20;

std::size_t decoders_within_budget(std::size_t before_model, std::size_t now) {
    const std::size_t model = now > before_model ? now - before_model : 0;
    if (model == 0 || now >= kResidentBudget)
        return 1;
    return 1 + (kResidentBudget - now) / model;
}

} // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    fs::path model = o.model;
    if (!speech::is_model_dir(model)) {
        std::error_code ec;
        if (fs::is_regular_file(model, ec))
            fail(fmt::format("{} is a whisper.cpp model file; pocketsphinx-cli runs PocketSphinx "
                             "model folders ({})",
                             o.model, speech::default_model_dir().string()));
        fail(fmt::format("failed to load model {}", o.model));
    }
    if (o.language != "en" && o.language != "auto" && !o.no_prints)
        std::fprintf(stderr, "warning: the PocketSphinx model is English; language '%s' ignored\n",
                     o.language.c_str());

    // The window of the audio to transcribe; times stay those of the whole file. A 16 kHz file
    // (the cached WAV always is) is read a stretch at a time: measured once from end to end, then
    // each decoder reads the stretch it takes. Another rate is resampled whole, as the resampler
    // needs all of it.
    Audio audio;
    std::vector<speech::SpeechSpan> spans;
    try {
        audio.open(o.input, o.offset_ms, o.duration_ms);
        if (o.vad) {
            if (o.vad_model.empty())
                fail("--vad needs a voice-activity model (--vad-model)");
            // The voice-activity model looks at the whole window at once.
            audio.hold();
        } else {
            spans = audio.speech_spans();
        }
    } catch (const std::exception &e) {
        fail(fmt::format("failed to read audio file '{}': {}", o.input, e.what()));
    }
    const double base = audio.base_secs();

    if (o.vad) {
        try {
            diarization::vad::SileroVad vad(o.vad_model);
            for (const auto &seg : vad.detect(audio.held()))
                spans.push_back({seg.start, seg.end});
        } catch (const std::exception &e) {
            fail(fmt::format("failed to run the voice-activity model {}: {}", o.vad_model,
                             e.what()));
        }
    }

    std::shared_ptr<speech::Engine> engine;
    const std::size_t resident_before_model = resident_bytes();
    try {
        engine = speech::Engine::load(model);
    } catch (const std::exception &e) {
        fail(e.what());
    }

    std::FILE *srt = nullptr;
    fs::path srt_path;
    if (o.output_srt) {
        srt_path = (o.output_base.empty() ? o.input : o.output_base) + ".srt";
        srt = std::fopen(srt_path.c_str(), "w");
        if (!srt)
            fail(fmt::format("failed to open '{}' for writing", srt_path.string()));
    }

    // The stretches are cut at silences, so each decodes on its own: up to --threads decoders
    // take the next one as they free up, and the cues are written in time order as soon as every
    // stretch before them is done, so a reader of the growing file still sees them in order.
    // Never more decoders than stretches or cores, and only as many as fit the memory budget.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t decoders = std::min(
        static_cast<std::size_t>(std::clamp<std::int64_t>(
            o.threads, 1, std::min<std::int64_t>(cores, std::max<std::size_t>(spans.size(), 1)))),
        decoders_within_budget(resident_before_model, resident_bytes()));
    if (!o.no_prints)
        std::fprintf(stderr, "pocketsphinx-cli: %s, %zu speech stretches, %zu decoders\n",
                     o.input.c_str(), spans.size(), decoders);
    std::vector<std::vector<Cue>> results(spans.size());
    std::vector<char> done(spans.size(), 0);
    std::optional<std::string> failure;
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<std::size_t> next{0};
    std::mutex load_mu; // PocketSphinx's set-up touches process-wide state
    auto work = [&](std::shared_ptr<speech::Engine> own) {
        if (!own) {
            // A decoder that cannot be had leaves its share to the others.
            try {
                std::lock_guard lock(load_mu);
                own = speech::Engine::load(model);
            } catch (const std::exception &) {
                return;
            }
        }
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < spans.size();) {
                const auto &span = spans[i];
                auto b = static_cast<std::size_t>(span.start * 16000.0);
                auto e = std::min(audio.size(), static_cast<std::size_t>(span.end * 16000.0));
                std::vector<Cue> cues;
                if (b < e)
                    group_words(own->recognize(audio.stretch(b, e)), base + span.start, cues);
                std::lock_guard lock(mu);
                results[i] = std::move(cues);
                done[i] = 1;
                cv.notify_all();
            }
        } catch (const std::exception &ex) {
            std::lock_guard lock(mu);
            if (!failure)
                failure = ex.what();
            cv.notify_all();
        }
    };
    std::vector<std::thread> workers;
    workers.emplace_back(work, engine);
    for (std::size_t w = 1; w < decoders; ++w)
        workers.emplace_back(work, nullptr);

    int index = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::vector<Cue> cues;
        {
            std::unique_lock lock(mu);
            // A stretch that fails to decode ends the run.
            cv.wait(lock, [&] { return done[i] || failure; });
            if (!done[i])
                fail(*failure);
            cues = std::move(results[i]);
        }
        for (const auto &c : cues) {
            if (o.no_timestamps)
                std::printf("%s\n", c.text.c_str());
            else
                std::printf("[%s --> %s]  %s\n", console_time(c.start).c_str(),
                            console_time(c.end).c_str(), c.text.c_str());
            std::fflush(stdout);
            if (srt) {
                std::fprintf(srt, "%d\n%s --> %s\n%s\n\n", ++index, srt_time(c.start).c_str(),
                             srt_time(c.end).c_str(), c.text.c_str());
                std::fflush(srt);
            }
        }
    }
    for (auto &t : workers)
        if (t.joinable())
            t.join();
    if (srt && std::fclose(srt) != 0)
        fail(fmt::format("failed to write '{}'", srt_path.string()));
    return 0;
}
