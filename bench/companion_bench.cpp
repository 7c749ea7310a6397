// The PocketSphinx companion on a long recording (the five read sentences of pocketsphinx-testdata,
// 0.6 s apart, repeated to 30 minutes), in one run: one decoder (--threads 1), then up to
// LUMORA_BENCH_DECODERS decoders (8, what generation passes). Counters: the two times, the
// speed-up, the processor time of each run and the cores the decoders really got (processor time
// over wall time), and each run's word error rate against the sentences' transcription, in
// percent.
// LUMORA_BENCH_COMPANION_SECS sets another length.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "media/wav_io.hpp"
#include "platform/process.hpp"
#include "speech/engine.hpp"
#include "subtitles/srt.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

const fs::path kData = "/usr/share/pocketsphinx/test/data/librivox";

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        std::string kept;
        for (char c : w)
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'')
                kept.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (!kept.empty())
            out.push_back(kept);
    }
    return out;
}

// Word-level edit distance over the reference's length.
double word_error_rate(const std::vector<std::string> &ref, const std::vector<std::string> &hyp) {
    std::vector<std::size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j)
        prev[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j)
            cur[j] = std::min(
                {prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return ref.empty() ? 0.0 : static_cast<double>(prev[hyp.size()]) / ref.size();
}

void BM_CompanionLongRecording(benchmark::State &st) {
    const char *secs_env = std::getenv("LUMORA_BENCH_COMPANION_SECS");
    const double secs = secs_env ? std::atof(secs_env) : 1800.0;
    const char *dec_env = std::getenv("LUMORA_BENCH_DECODERS");
    const std::string decoders = dec_env ? dec_env : "8";
    fs::path root = fs::temp_directory_path() / ("lumora-compbench-" + std::to_string(::getpid()));
    fs::create_directories(root);

    // The sentences and their transcription, in the order of "fileids".
    std::vector<std::pair<std::vector<float>, std::vector<std::string>>> clips;
    std::ifstream trans(kData / "transcription");
    for (std::string line; std::getline(trans, line);) {
        auto open = line.rfind('('), close = line.rfind(')');
        const std::string id = line.substr(open + 1, close - open - 1);
        std::string text = line.substr(0, open);
        for (const char *tag : {"<s>", "</s>"})
            if (auto at = text.find(tag); at != std::string::npos)
                text.erase(at, std::string(tag).size());
        auto [mono, rate] = wav_io::load_mono_f32(kData / (id + ".wav"));
        clips.push_back({wav_io::ensure_16k(mono, rate), words_of(text)});
    }
    if (clips.empty()) {
        st.SkipWithError("pocketsphinx-testdata is missing");
        return;
    }
    std::vector<float> audio;
    std::vector<std::string> reference;
    for (std::size_t k = 0; audio.size() < secs * 16000; ++k) {
        const auto &[samples, words] = clips[k % clips.size()];
        audio.insert(audio.end(), samples.begin(), samples.end());
        audio.insert(audio.end(), 9600, 0.0f);
        reference.insert(reference.end(), words.begin(), words.end());
    }
    const fs::path wav = root / "long.wav";
    wav_io::save_wav_16k(audio, wav);

    const fs::path companion = paths::executable_dir().parent_path() / "pocketsphinx-cli";
    const std::string model = speech::default_model_dir().string();
    // Processor time of finished children: on a shared machine the decoders' average
    // parallelism (processor time over wall time) tells how many cores they really got.
    auto children_cpu = [] {
        rusage ru{};
        ::getrusage(RUSAGE_CHILDREN, &ru);
        return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    auto run = [&](const std::string &threads, double &wer, double &cpu) {
        const std::string base = (root / ("out-" + threads)).string();
        auto t0 = Clock::now();
        const double cpu0 = children_cpu();
        auto out = process::capture(companion.string(), {"-m", model, "-f", wav.string(), "-t",
                                                         threads, "-osrt", "-of", base});
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = children_cpu() - cpu0;
        std::string text;
        for (const auto &e : srt::parse_srt(base + ".srt"))
            text += e.text + " ";
        wer = word_error_rate(reference, words_of(text));
        return out.success() ? s : -1.0;
    };
    for (auto _ : st) {
        double wer_one = 0, wer_many = 0, cpu_one = 0, cpu_many = 0;
        const double one = run("1", wer_one, cpu_one);
        const double many = run(decoders, wer_many, cpu_many);
        if (one < 0 || many < 0) {
            st.SkipWithError("pocketsphinx-cli failed");
            break;
        }
        st.counters["audio_s"] = static_cast<double>(audio.size()) / 16000.0;
        st.counters["one_decoder_s"] = one;
        st.counters["decoders_s"] = many;
        st.counters["speedup"] = one / many;
        st.counters["one_decoder_cpu_s"] = cpu_one;
        st.counters["decoders_cpu_s"] = cpu_many;
        st.counters["cores_used"] = cpu_many / many;
        st.counters["wer_one_pct"] = wer_one * 100.0;
        st.counters["wer_decoders_pct"] = wer_many * 100.0;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace

BENCHMARK(BM_CompanionLongRecording)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
