// Turning web pages into text for the coach (targets: the tag stripper and the readable-article
// step on a 5 MB page each under 500 ms; decoding a 6,000,000-character body by its declared
// character set and cutting it to 5,000,000 characters under 300 ms).
//
// The page is shaped like a long article with its site's chrome: a header and navigation full of
// links, sections of paragraphs with inline markup, entities, lists and tables, a sidebar, inline
// scripts and styles, repeated until it holds 5 MB.
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "coach/web_client.hpp"
#include "coach/web_text.hpp"

namespace {
using namespace lumora;

constexpr std::size_t kPageBytes = 5'000'000;

std::string make_page() {
    static const char *kWords[] = {"language", "practice", "shadowing", "subtitle", "listen",
                                   "repeat",   "sentence", "pronounce", "rhythm",   "stress",
                                   "the",      "a",        "of",        "and",      "with",
                                   "café",     "naïve",    "über",      "learner",  "voice"};
    std::mt19937 rng(11);
    auto words = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i)
                s += (rng() % 9 == 0) ? ", " : " ";
            s += kWords[rng() % std::size(kWords)];
        }
        return s;
    };
    std::string page = "<!DOCTYPE html><html><head><title>Article</title><style>body{margin:0}"
                       "</style><script>window.x = '<p>';</script></head><body>"
                       "<header class=\"site-header\"><nav>";
    for (int i = 0; i < 40; ++i)
        page += fmt::format("<a href=\"/section/{}\">{}</a> ", i, words(2));
    page += "</nav></header><div class=\"layout\"><div id=\"main-content\" class=\"article\">";
    int section = 0;
    while (page.size() < kPageBytes - 4000) {
        page += fmt::format("<h2>Section {}: {}</h2>", section++, words(4));
        for (int p = 0; p < 6; ++p)
            page += fmt::format("<p>{} <b>{}</b> &amp; {} <a href=\"/w/{}\">{}</a>.</p>\n",
                                words(40), words(3), words(20), p, words(2));
        page += "<ul>";
        for (int li = 0; li < 4; ++li)
            page += fmt::format("<li>{}</li>", words(8));
        page +=
            fmt::format("</ul><table><tr><td>{}</td><td>{}</td></tr></table>", words(5), words(5));
        page += fmt::format("<script>track({});</script>", section);
    }
    page += "</div><aside class=\"sidebar\"><p>Related: " + words(30) +
            "</p></aside></div><footer>Copyright</footer></body></html>";
    return page;
}

const std::string &page() {
    static const std::string p = make_page();
    return p;
}

void BM_StripHtml5MB(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(llm::strip_html(page()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_StripHtml5MB)->Unit(benchmark::kMillisecond);

void BM_ExtractReadable5MB(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(llm::extract_readable(page(), "https://site.test/article"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_ExtractReadable5MB)->Unit(benchmark::kMillisecond);

// 6,000,000 characters of ISO-8859-1 text (one byte each, 0x80-0xFF among them), decoded to UTF-8
// and cut to 5,000,000 characters, as the remote text command does.
void BM_DecodeAndCut6MChars(benchmark::State &state) {
    std::string body(6'000'000, 'a');
    std::mt19937 rng(3);
    for (auto &c : body)
        c = static_cast<char>(rng() % 4 == 0 ? 0xA0 + rng() % 0x60 : 'a' + rng() % 26);
    for (auto _ : state) {
        std::string text = llm::decode_text(body, std::string("iso-8859-1"));
        text.resize(utf8::first_chars(text, 5'000'000).size());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DecodeAndCut6MChars)->Unit(benchmark::kMillisecond);

// The same with a UTF-8 body of two-byte characters (no character set declared).
void BM_DecodeAndCut6MCharsUtf8(benchmark::State &state) {
    std::string body;
    body.reserve(12'000'000);
    for (int i = 0; i < 6'000'000; ++i)
        body += "é";
    for (auto _ : state) {
        std::string text = llm::decode_text(body, std::nullopt);
        text.resize(utf8::first_chars(text, 5'000'000).size());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DecodeAndCut6MCharsUtf8)->Unit(benchmark::kMillisecond);

} // namespace
