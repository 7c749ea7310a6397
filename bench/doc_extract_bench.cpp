// Reading a 10 MB PDF attachment (targets: under 1 s, and peak memory above what the process
// held before under 3x the file's size).
//
// The fixture is shaped like a long text-heavy document: 1,500 pages whose content streams are
// Flate-compressed text objects (positioning, font and Tj/TJ lines), and embedded pictures
// (DCTDecode streams of random bytes, which the scan reads raw) that bring the file to 10 MB.
// Peak memory is the process's high-water mark (VmHWM), reset before each read through
// /proc/self/clear_refs, less the resident size at that moment.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include "coach/doc_extract/doc_extract.hpp"

namespace {
namespace fs = std::filesystem;
using namespace lumora;

constexpr std::size_t kFileBytes = 10'000'000;

std::string compress(const std::string &data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size,
              reinterpret_cast<const Bytef *>(data.data()), data.size(), 6);
    out.resize(size);
    return out;
}

std::string page_content(int page, std::mt19937 &rng) {
    static const char *kWords[] = {"language", "practice", "shadowing", "subtitle", "listen",
                                   "repeat",   "sentence", "pronounce", "rhythm",   "stress",
                                   "the",      "a",        "of",        "and",      "with"};
    std::string s = "BT\n/F1 11 Tf\n";
    for (int line = 0; line < 40; ++line) {
        s += fmt::format("1 0 0 1 72 {} Tm\n", 760 - line * 17);
        std::string text;
        for (int w = 0; w < 9; ++w) {
            if (w)
                text += ' ';
            text += kWords[rng() % std::size(kWords)];
        }
        if (line % 5 == 0)
            s += fmt::format("[({}) -250 (page {})] TJ\n", text, page);
        else
            s += fmt::format("({}) Tj\n", text);
    }
    s += "ET\n";
    return s;
}

fs::path write_fixture() {
    std::mt19937 rng(7);
    std::string pdf = "%PDF-1.7\n";
    int obj = 1;
    for (int page = 0; page < 1500; ++page) {
        const std::string data = compress(page_content(page, rng));
        pdf += fmt::format("{} 0 obj\n<< /Length {} /Filter /FlateDecode >>\nstream\n", obj++,
                           data.size());
        pdf += data;
        pdf += "\nendstream\nendobj\n";
    }
    std::uniform_int_distribution<int> byte(0, 255);
    while (pdf.size() < kFileBytes - 200'000) {
        std::string picture(150'000, '\0');
        for (char &c : picture)
            c = static_cast<char>(byte(rng));
        pdf += fmt::format("{} 0 obj\n<< /Type /XObject /Subtype /Image /Width 400 /Height 300 "
                           "/Length {} /Filter /DCTDecode >>\nstream\n",
                           obj++, picture.size());
        pdf += picture;
        pdf += "\nendstream\nendobj\n";
    }
    pdf += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    pdf.resize(kFileBytes, '\n');
    const fs::path path = fs::temp_directory_path() / "lumora-bench-10mb.pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    return path;
}

long status_kib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Pdf10MB(benchmark::State &state) {
    static const fs::path path = write_fixture();
    const auto size = fs::file_size(path);
    double worst_peak = 0;
    std::size_t text_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        const long before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto result = doc_extract::read_document_text_inner(path);
        state.PauseTiming();
        const long peak = status_kib("VmHWM:");
        worst_peak = std::max(worst_peak, (peak - before) * 1024.0);
        if (auto *text = std::get_if<std::string>(&result))
            text_bytes = text->size();
        else
            state.SkipWithError(std::get<doc_extract::ReadError>(result).message.c_str());
        benchmark::DoNotOptimize(result);
        result = {};
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
    state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
    state.counters["peak_MB"] = worst_peak / 1e6;
    state.counters["peak_x_file"] = worst_peak / static_cast<double>(size);
}
BENCHMARK(BM_Pdf10MB)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
