// The whisper setup check, the model selection and simple download, and the display options.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/app.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud/cloud_config.hpp"
#include "media/binaries.hpp"
#include "speech/generation/generation.hpp"
#include "speech/model_catalog/catalog.hpp"
#include "speech/model_catalog/download.hpp"
#include "speech/model_catalog/whisper_models.hpp"

namespace lumora::commands::generation {
namespace fs = std::filesystem;

namespace {

// Reports which whisper models are on disk, records the chosen one and downloads missing ones, and
// turns a run's arguments into readable options. Ids are looked up in the model catalogue:
// fetch_whisper_model builds the address and digest from an id and hands them to
// fetch_whisper_file, which claims the id among the running downloads, streams the file and emits
// progress. A model can be selected once its file is in the models folder, so a fetch comes first.
// This existence test takes an error code, so a path that cannot be examined counts as absent
// instead of throwing.
bool path_exists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The simple downloader's row of an id; throws "Unknown model: {}".
const model_catalog::WhisperModelRow &whisper_row(const std::string &id) {
    for (const auto &r : model_catalog::whisper_models())
        if (id == r.id)
            return r;
    throw Error("Unknown model: " + id);
}

} // namespace

void to_json(nlohmann::ordered_json &j, const WhisperModelInfo &v) {
    j = nlohmann::ordered_json{{"id", v.id},
                               {"file_name", v.file_name},
                               {"size_mb", v.size_mb},
                               {"downloaded", v.downloaded}};
}

void to_json(nlohmann::ordered_json &j, const WhisperSetup &v) {
    j = nlohmann::ordered_json::object();
    j["has_binary"] = v.has_binary;
    j["models"] = nlohmann::ordered_json::array();
    for (const auto &m : v.models)
        j["models"].push_back(m);
    // The key is written as null first, so the interface finds it in the object whether or not
    // there is a note.
    j["offline_english"] = nullptr;
    if (v.offline_english)
        j["offline_english"] = *v.offline_english;
}

void to_json(nlohmann::ordered_json &j, const ModelDownloadProgress &v) {
    j = nlohmann::ordered_json{
        {"downloaded_mb", v.downloaded_mb}, {"total_mb", v.total_mb}, {"percent", v.percent}};
}

std::vector<std::pair<std::string, std::string>>
whisper_display_options(const std::vector<std::string> &a, const std::string &model_name,
                        const std::string &compute) {
    // Walks the arguments by flag, stepping 2 past a flag with a value and 1 past a bare one. From
    // build_whisper_args, "-t 8" becomes "--threads 8", "-ot 2500" becomes "--offset 2500ms" and
    // "-osrt" becomes "--format srt". The model is put first and the compute label last, whatever
    // the arguments hold.
    std::vector<std::pair<std::string, std::string>> out{{"--model", model_name}};
    for (std::size_t i = 0; i < a.size();) {
        const std::string &arg = a[i];
        bool has_next = i + 1 < a.size();
        // These three carry file paths, which are dropped; the model is shown by the name passed
        // in instead.
        if (arg == "-m" || arg == "-f" || arg == "-of") {
            i += 2;
        } else if (arg == "-t") {
            if (has_next)
                out.emplace_back("--threads", a[i + 1]);
            i += 2;
        } else if (arg == "-ot") {
            if (has_next)
                out.emplace_back("--offset", a[i + 1] + "ms");
            i += 2;
        } else if (arg == "-osrt") {
            out.emplace_back("--format", "srt");
            i += 1;
        } else if (arg == "--best-of" || arg == "--language" || arg == "--beam-size") {
            if (has_next)
                out.emplace_back(arg, a[i + 1]);
            i += 2;
        } else if (arg == "--suppress-nst") {
            out.emplace_back("--suppress-nst", "on");
            i += 1;
        } else {
            // An unknown argument is skipped alone, so the value of a new flag would next be read
            // as a flag itself. Give each new flag that takes a value its own branch.
            i += 1;
        }
    }
    out.emplace_back("--compute", compute);
    return out;
}

std::string model_hub_base() {
    // An empty variable counts as unset. Trailing slashes are cut because callers append a path
    // that starts with one.
    if (const char *v = std::getenv("LUMORA_MODEL_HUB_URL"); v && *v) {
        std::string base(v);
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        return base;
    }
    return "https://huggingface.co";
}

WhisperSetup check_whisper_setup() {
    WhisperSetup s;
    s.has_binary = model_catalog::resolve_whisper_bin().has_value();
    auto folders = model_catalog::whisper_search_folders();
    for (const auto &row : model_catalog::whisper_models()) {
        bool downloaded = false;
        // One hit in any of the search folders is enough for the model to count as downloaded.
        for (const auto &f : folders)
            downloaded = downloaded || path_exists(f / row.file_name);
        s.models.push_back({row.id, row.file_name, row.size_mb, downloaded});
    }
    s.offline_english = model_catalog::offline_english_note();
    return s;
}

void select_whisper_model(const std::string &id) {
    const auto *row = model_catalog::find(id);
    if (!row)
        throw Error("Unknown model: " + id);
    if (row->engine != model_catalog::Engine::Whisper)
        throw Error(id + " is not a Whisper model");
    // Looks in models_dir() alone, while check_whisper_setup goes through all the search folders.
    if (!path_exists(model_catalog::models_dir() / row->file_name))
        throw Error(id + " is not downloaded yet");
    fs::path path = model_catalog::selected_whisper_path();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out << id;
    // The id may still sit in the stream's buffer after the write, so the flush is what brings a
    // failed write to light before the selection is taken as saved.
    if (!out || !out.flush()) {
        std::error_code ec(errno, std::generic_category());
        throw Error("Save selection: " + ec.message());
    }
}

void fetch_whisper_model(App &app, const std::string &model_id) {
    const auto &row = whisper_row(model_id);
    // The row gives the file name, the catalogue entry the digest; without an entry the file is
    // fetched with no digest passed on. An unknown id has already thrown in whisper_row.
    const auto *entry = model_catalog::find(model_id);
    fetch_whisper_file(app, model_id,
                       model_hub_base() + "/ggerganov/whisper.cpp/resolve/main/" + row.file_name,
                       entry ? entry->digest : std::nullopt);
}

void fetch_whisper_file(App &app, const std::string &model_id, const std::string &url,
                        const std::optional<model_catalog::Digest> &digest) {
    const auto &row = whisper_row(model_id);
    const fs::path dir = model_catalog::models_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::system_error(ec);
    const fs::path dest = dir / row.file_name;
    // A file already in place ends the call with no download, no digest check and no event.
    // exists() follows links and is false for a dangling one, so is_symlink is asked too and such
    // a link is left alone.
    if (fs::exists(dest, ec) || fs::is_symlink(dest, ec))
        return;

    // The catalogue's set of downloads in flight: this and `download_model` of the same id would
    // write the same partial file, and `cancel_model_download` stops either.
    static model_catalog::commands::DownloadState fallback;
    auto *downloads = app.states().try_get<model_catalog::commands::DownloadState>();
    if (!downloads)
        downloads = &fallback;
    // The id is claimed before a byte is written; a second call for it while the first runs gets
    // no flag and throws.
    auto flag = downloads->try_start(model_id);
    if (!flag)
        throw Error("Download already in progress: " + model_id);
    // Releases the id on every way out, including a failed or cancelled download; otherwise later
    // tries would be refused as already in progress.
    struct Finish {
        model_catalog::commands::DownloadState &s;
        std::string id;
        ~Finish() { s.finish(id); }
    } finish{*downloads, model_id};

    // One event per body piece would flood the interface on a fast connection.
    model_catalog::download::ThrottledProgress progress([&](std::uint64_t got, std::uint64_t of) {
        ModelDownloadProgress p;
        p.downloaded_mb = static_cast<double>(got) / 1048576.0;
        p.total_mb = static_cast<double>(of) / 1048576.0;
        // An unknown total (0) gives 0 percent instead of a division by zero, and the bound on got
        // keeps got * 100 from overflowing. For example, 52428800 of 209715200 bytes is 50 of 200
        // MB, 25 percent.
        p.percent = of && got <= UINT64_MAX / 100 ? static_cast<std::uint32_t>(got * 100 / of) : 0;
        // A progress event that cannot be sent must not abort the download.
        try {
            app.events().emit(kModelDownloadEvent, nlohmann::ordered_json(p));
        } catch (const std::exception &) {
        }
    });
    model_catalog::download::stream_to_file(
        url, dest, digest, flag, [&](std::uint64_t got, std::uint64_t of) { progress(got, of); });
    progress.finish();
}

// Available exactly when the proxy counts as configured: an address that cleaning leaves empty
// (only slashes, say) is no address at all.
bool prosody_subtitles_available() { return cloud_config::norvane_proxy_base().has_value(); }

} // namespace lumora::commands::generation
