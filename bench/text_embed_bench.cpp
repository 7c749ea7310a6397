// Tokenising subtitle-sized texts with our tokenizer.json reader (WordPiece and Unigram fixtures
// of the test build), beside the pure-JS reference tokenizer's time on the same texts. Targets:
// under 20 us a text for WordPiece, under 60 us for Unigram.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "search/text_embed/tokenizer.hpp"

namespace {

namespace fs = std::filesystem;
using lumora::text_embed::Tokenizer;

// One pass over the texts is one benchmark iteration, and the counter in tokenize divides by this
// same constant, so texts() must hold exactly this many.
constexpr std::size_t kTexts = 10'000;

std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Subtitle lines of 4 to 14 words with punctuation, a few with accents and CJK.
const std::vector<std::string> &texts() {
    // Built on the first call and kept, so both benchmarks and the reference process work on
    // identical texts.
    static const std::vector<std::string> all = [] {
        const std::vector<std::string> words = {
            "the",     "learner", "watches", "a",      "video",    "and",   "repeats", "each",
            "line",    "out",     "loud",    "good",   "morning",  "I",     "don't",   "think",
            "so",      "really?", "yes,",    "café",   "résumé",   "naïve", "日本語",  "勉強",
            "한국어",  "running", "quickly", "people", "question", "2024",  "world!",  "what's",
            "nothing", "else",    "matters", "today.", "Bonjour",  "monde", "学生",    "time"};
        // The fixed seed and plain modulo draws give the same texts on every run, which keeps
        // timings comparable between runs.
        std::mt19937 rng(42);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < kTexts; ++i) {
            std::string t;
            // rng() % 11 is 0 to 10, hence 4 to 14 words.
            const std::size_t n = 4 + rng() % 11;
            for (std::size_t k = 0; k < n; ++k) {
                if (k)
                    t += ' ';
                t += words[rng() % words.size()];
            }
            out.push_back(std::move(t));
        }
        return out;
    }();
    return all;
}

// The reference's microseconds a text, from tests/support/tokenize_reference.mjs under Node.
double reference_us(const fs::path &tokenizer) {
    const fs::path package = fs::path(LUMORA_SOURCE_DIR) / "third_party" / "hf-tokenizers";
    const fs::path list = fs::temp_directory_path() / "lumora-bench-texts.json";
    // The temporary stream is destroyed at the end of this statement, so the list is flushed and
    // closed before node opens it.
    std::ofstream(list) << nlohmann::json(texts()).dump();
    const std::string cmd = "node '" LUMORA_SOURCE_DIR "/tests/support/tokenize_reference.mjs' '" +
                            package.string() + "' '" + tokenizer.string() + "' '" + list.string() +
                            "' --time";
    // Stays -1 when the process can't be started or prints no number first.
    double us = -1;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &us) != 1)
            us = -1;
        // Waits for node to exit, so the list is removed only once nothing reads it.
        pclose(p);
    }
    fs::remove(list);
    return us;
}

void tokenize(benchmark::State &state, const char *name) {
    const fs::path file = fs::path(LUMORA_TEXT_FIXTURES) / name / "tokenizer.json";
    const Tokenizer tok = Tokenizer::from_json(read(file));
    const auto &all = texts();
    std::size_t tokens = 0;
    for (auto _ : state) {
        for (const auto &t : all)
            tokens += tok.encode(t).ids.size();
        benchmark::DoNotOptimize(tokens);
    }
    // The rate divides by the measured seconds and the inversion flips it, leaving microseconds a
    // text: 5 iterations in 1 s give 5 * 10,000 * 1e-6 = 0.05, inverted 20.
    state.counters["us_per_text"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kTexts * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Run after the timed loop, so node's time doesn't enter ours.
    state.counters["js_us_per_text"] = reference_us(file);
}

void BM_TokenizeWordPiece(benchmark::State &state) { tokenize(state, "wordpiece"); }
void BM_TokenizeUnigram(benchmark::State &state) { tokenize(state, "unigram"); }

// The time shown is for a whole pass: 200 ms means 20 us a text.
BENCHMARK(BM_TokenizeWordPiece)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeUnigram)->Unit(benchmark::kMillisecond);

} // namespace
