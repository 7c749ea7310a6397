// Reading a 10 MB PDF attachment (targets: under 1 s, and peak memory above what the process
// held before under 3x the file's size).
//
// The fixture is shaped like a long text-heavy document: 1,500 pages whose content streams are
// Flate-compressed text objects (positioning, font and Tj/TJ lines), and embedded pictures
// (DCTDecode streams of random bytes that no page draws) that bring the file to 10 MB.
// Peak memory is the process's high-water mark (VmHWM), reset before each read through
// /proc/self/clear_refs, less the resident size at that moment.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include "base/private_temp_dir.hpp"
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

// A well-formed file (catalog, page tree, font, cross-reference table), so that the reader opens it
// as a viewer would; the pictures are not drawn by any page, as in a file whose figures are kept
// for another layout, so they cost their bytes and no decoding.
fs::path write_fixture() {
    std::mt19937 rng(7);
    constexpr int kPages = 1500;
    // Objects: 1 catalog, 2 page tree, 3 font, then each page and its content stream.
    std::vector<std::size_t> offsets = {0};
    std::string pdf = "%PDF-1.7\n";
    const auto object = [&](const std::string &body) {
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n", offsets.size() - 1);
        pdf += body;
        pdf += "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int page = 0; page < kPages; ++page)
        kids += fmt::format("{} 0 R ", 4 + 2 * page);
    object(fmt::format("<< /Type /Pages /Count {} /Kids [{}] >>", kPages, kids));
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int page = 0; page < kPages; ++page) {
        object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                           "/Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
                           5 + 2 * page));
        const std::string data = compress(page_content(page, rng));
        object(fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n", data.size()) + data +
               "\nendstream");
    }
    std::uniform_int_distribution<int> byte(0, 255);
    while (pdf.size() < kFileBytes - 200'000) {
        std::string picture(150'000, '\0');
        for (char &c : picture)
            c = static_cast<char>(byte(rng));
        object(fmt::format("<< /Type /XObject /Subtype /Image /Width 400 /Height 300 "
                           "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Length {} "
                           "/Filter /DCTDecode >>\nstream\n",
                           picture.size()) +
               picture + "\nendstream");
    }
    const std::size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size());
    for (std::size_t i = 1; i < offsets.size(); ++i)
        pdf += fmt::format("{:010} 00000 n \n", offsets[i]);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                       offsets.size(), xref);
    static const PrivateTempDir dir("lumora-bench-pdf-");
    const fs::path path = dir.path() / "10mb.pdf";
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
        if (auto *text = std::get_if<std::string>(&result)) {
            text_bytes = text->size();
        } else {
            // Out of the loop at once: resuming a benchmark that reported an error aborts it.
            state.SkipWithError(std::get<doc_extract::ReadError>(result).message.c_str());
            break;
        }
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
