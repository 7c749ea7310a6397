// The dictionary at start-up and the lemmatizer on subtitle tokens.
// "FirstStart": the shipped file placed and migrated with a full-size generated CEFR-J list (7,801
// lines) and the built-in Zipf list, as the setup step does it. Target: under 1.5 s.
// "SecondStart": the same on a file already migrated, which only reads its markers. Target: under
// 10 ms.
// "Lemmatize": 100,000 subtitle tokens against the shipped file's single-word set. Target: under
// 100 ms.
#include <array>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "base/utf8.hpp"
#include "db/sqlite.hpp"
#include "words/dict_setup.hpp"
#include "words/lemmatizer.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;
using namespace lumora::vocabulary;

// The words of the built-in Zipf list, most frequent first.
std::vector<std::string> zipf_words() {
    std::vector<std::string> words;
    bool header = true;
    for (auto line : utf8::lines(dict_setup::embedded_zipf_list())) {
        if (std::exchange(header, false))
            continue;
        words.emplace_back(line.substr(0, line.find('\t')));
    }
    return words;
}

// 7,801 data lines shaped like the published list: its level sizes and parts of speech, variant
// headwords with "/", and multi-word entries, some with slot words.
std::string generated_cefrj() {
    const auto words = zipf_words();
    constexpr std::array<std::pair<const char *, int>, 4> levels{
        {{"A1", 1166}, {"A2", 1411}, {"B1", 2445}, {"B2", 2779}}};
    constexpr std::array<const char *, 15> pos{
        "noun",        "adjective",    "verb",        "adverb",    "pronoun",
        "preposition", "determiner",   "conjunction", "number",    "modal auxiliary",
        "be-verb",     "interjection", "do-verb",     "have-verb", "infinitive-to"};
    std::string text = std::string(dict_setup::kCefrjHeader) + "\n";
    std::size_t n = 0;
    for (const auto &[level, size] : levels)
        for (int i = 0; i < size; ++i, ++n) {
            const std::string &w = words[n % words.size()];
            std::string head = w;
            if (n % 43 == 0)
                head += "/" + w + "s";
            if (n % 54 == 0)
                head = w + (n % 108 == 0 ? " sth up" : " to");
            text += fmt::format("{}\t{}\t{}\tTopic\t\t\n", head, pos[n % 4 == 3 ? n % 15 : n % 4],
                                level);
        }
    return text;
}

struct Home {
    fs::path dir;
    std::string cefrj = generated_cefrj();
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "lumora-dict-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~Home() { fs::remove_all(dir); }
    void start() {
        dict_setup::place_shipped_dictionary(dir, dict_setup::shipped_dictionary());
        dict_setup::migrate_dictionary(dir / dict_setup::kDictionaryFileName,
                                       {cefrj, dict_setup::embedded_zipf_list()});
    }
};

void BM_FirstStart(benchmark::State &state) {
    Home home;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(home.dir / dict_setup::kDictionaryFileName);
        state.ResumeTiming();
        home.start();
    }
}
BENCHMARK(BM_FirstStart)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SecondStart(benchmark::State &state) {
    Home home;
    home.start();
    for (auto _ : state)
        home.start();
}
BENCHMARK(BM_SecondStart)->Unit(benchmark::kMillisecond);

void BM_Lemmatize(benchmark::State &state) {
    std::unordered_set<std::string> set;
    {
        db::Connection c(dict_setup::shipped_dictionary().string(), SQLITE_OPEN_READONLY);
        auto st = c.prepare("SELECT DISTINCT word FROM dictionary WHERE word NOT LIKE '% %'");
        while (st.step())
            set.insert(st.get_text(0));
    }
    const lemmatizer::IsWord is_word = [&](std::string_view w) {
        return set.contains(std::string(w));
    };
    // Subtitle-like tokens: frequent words first, with inflections and capitals mixed in.
    const auto words = zipf_words();
    constexpr std::array<const char *, 8> endings{"", "s", "ing", "ed", "ly", "er", "est", ""};
    std::vector<std::string> tokens;
    tokens.reserve(100'000);
    std::uint32_t seed = 12345;
    for (int i = 0; i < 100'000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        std::string t = words[(seed >> 8) % std::min<std::size_t>(words.size(), 5000)];
        t += endings[(seed >> 4) % endings.size()];
        if (seed % 7 == 0)
            t[0] = static_cast<char>(t[0] - 'a' + 'A');
        tokens.push_back(std::move(t));
    }
    for (auto _ : state)
        for (const auto &t : tokens)
            benchmark::DoNotOptimize(lemmatizer::lemmatize(t, is_word));
    state.counters["words"] = static_cast<double>(set.size());
}
BENCHMARK(BM_Lemmatize)->Unit(benchmark::kMillisecond);

} // namespace
