// Unpacking a plugin archive at the limits: 30 MB in 2,000 stored entries of random bytes (so
// nothing compresses), into a fresh folder each time. Target: under 3 s, with peak memory about
// the archive plus its largest entry. The archive is built and held before any extraction, so
// "peak_rise_mb" (the most the high-water mark rose during one extraction) is the extraction's
// own memory, to which the archive already held is added in "peak_with_archive_mb";
// "peak_over_archive_and_entry" holds that against the archive plus its largest entry.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/private_temp_dir.hpp"
#include "connectors/plugins/archive.hpp"

#include "peak_memory.hpp"

namespace {
using namespace lumora;
namespace fs = std::filesystem;

constexpr int kEntries = 2000;
constexpr std::size_t kEntryBytes = 15000;

std::string make_archive() {
    std::string out(kEntries * (kEntryBytes + 256) + 1024 * 1024, '\0');
    std::size_t used = 0;
    struct archive *a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=store");
    archive_write_open_memory(a, out.data(), out.size(), &used);
    std::mt19937 rng(7);
    std::string data(kEntryBytes, '\0');
    for (int i = 0; i < kEntries; ++i) {
        for (auto &c : data)
            c = static_cast<char>(rng());
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, fmt::format("plugin-main/skills/s{:04}/SKILL.md", i).c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

void BM_ExtractPluginArchive(benchmark::State &s) {
    const std::string bytes = make_archive();
    const PrivateTempDir dir("lumora-archive-bench-");
    double worst_rise = 0;
    for (auto _ : s) {
        s.PauseTiming();
        fs::remove_all(dir.path() / "dest");
        const bench::PeakRise peak;
        s.ResumeTiming();
        plugins::archive::extract_to(bytes, dir.path() / "dest");
        s.PauseTiming();
        worst_rise = std::max(worst_rise, peak.mb());
        s.ResumeTiming();
    }
    const double archive_mb = static_cast<double>(bytes.size()) / 1e6;
    s.counters["archive_mb"] = archive_mb;
    s.counters["largest_entry_mb"] = static_cast<double>(kEntryBytes) / 1e6;
    s.counters["peak_rise_mb"] = worst_rise;
    s.counters["peak_with_archive_mb"] = worst_rise + archive_mb;
    s.counters["peak_over_archive_and_entry"] =
        (worst_rise + archive_mb) / (archive_mb + static_cast<double>(kEntryBytes) / 1e6);
}
BENCHMARK(BM_ExtractPluginArchive)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
