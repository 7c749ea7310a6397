// The whisper setup check, the model selection and simple download, and the display options.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/app.hpp"
#include "base/atomic_file.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "cloud/cloud_config.hpp"
#include "commands/error.hpp"
#include "commands/generation.hpp"
#include "commands/job_cancel.hpp"
#include "commands/state.hpp"
#include "http/client.hpp"
#include "media/binaries.hpp"
#include "model_catalog/catalog.hpp"
#include "model_catalog/download.hpp"
#include "model_catalog/whisper_models.hpp"

namespace lumora::commands::generation {
namespace fs = std::filesystem;

namespace {

// Errors count as absent: the `error_code` overload returns false instead of throwing.
bool path_exists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Downloads in flight, by model id: two downloads of one model would share the temporary file.
std::mutex g_downloads_mu;
// Guarded by `g_downloads_mu`. An id goes in before its transfer starts and is erased by `Release`
// on every way out.
std::set<std::string> g_downloads;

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
    // Starting from an explicit array keeps `models` an empty array, not null, when no model is
    // listed.
    j["models"] = nlohmann::ordered_json::array();
    for (const auto &m : v.models)
        j["models"].push_back(m);
}

void to_json(nlohmann::ordered_json &j, const ModelDownloadProgress &v) {
    j = nlohmann::ordered_json{
        {"downloaded_mb", v.downloaded_mb}, {"total_mb", v.total_mb}, {"percent", v.percent}};
}

// Translates the program's arguments into pairs for display. With model name "small" and compute
// "gpu", the arguments -m x.bin -t 8 -ot 5000 -osrt give --model small, --threads 8, --offset
// 5000ms, --format srt and --compute gpu.
std::vector<std::pair<std::string, std::string>>
whisper_display_options(const std::vector<std::string> &a, const std::string &model_name,
                        const std::string &compute) {
    std::vector<std::pair<std::string, std::string>> out{{"--model", model_name}};
    for (std::size_t i = 0; i < a.size();) {
        const std::string &arg = a[i];
        bool has_next = i + 1 < a.size();
        // File paths are skipped together with their values; the model is already shown by name in
        // the first pair.
        if (arg == "-m" || arg == "-f" || arg == "-of") {
            i += 2;
        } else if (arg == "-t") {
            // An option at the very end has no value: its pair is dropped, and the step of 2 ends
            // the loop.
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
            // An unknown argument is skipped alone, so a value after it is looked at next as an
            // argument of its own.
            i += 1;
        }
    }
    out.emplace_back("--compute", compute);
    return out;
}

// A set and non-empty environment variable replaces the default host. Its trailing slashes are
// removed because the download appends a path that starts with one.
std::string model_hub_base() {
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
        // One search folder holding the file is enough for the model to count as downloaded.
        for (const auto &f : folders)
            downloaded = downloaded || path_exists(f / row.file_name);
        s.models.push_back({row.id, row.file_name, row.size_mb, downloaded});
    }
    return s;
}

// Checks that the id is known, belongs to the Whisper engine and has its file in the models
// folder; nothing is written until all three hold.
void set_active_whisper_model(std::string id) {
    const auto *row = model_catalog::find(id);
    if (!row)
        throw CommandError::message("Unknown model: " + id);
    if (row->engine != model_catalog::Engine::Whisper)
        throw CommandError::message(id + " is not a Whisper model");
    if (!path_exists(model_catalog::models_dir() / row->file_name))
        throw CommandError::message(id + " is not downloaded yet");
    fs::path path = model_catalog::selected_whisper_path();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out << id;
    // The flush pushes buffered bytes out before the result is judged; otherwise a full disk might
    // only show when the stream is destroyed, where nobody would hear of it.
    if (!out || !out.flush()) {
        std::error_code ec(errno, std::generic_category());
        throw CommandError::message("Save selection: " + ec.message());
    }
}

void download_whisper_model(App &app, std::string model_id) {
    const model_catalog::WhisperModelRow *row = nullptr;
    for (const auto &r : model_catalog::whisper_models())
        if (model_id == r.id)
            row = &r;
    if (!row)
        throw CommandError::message("Unknown model: " + model_id);
    const fs::path dir = model_catalog::models_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw CommandError::io(ec.message());
    const fs::path dest = dir / row->file_name;
    // A file already in place ends the call without a download. The second test catches a dangling
    // symbolic link, which `exists` follows and reports as absent.
    if (fs::exists(dest, ec) || fs::is_symlink(dest, ec))
        return;

    {
        std::lock_guard lock(g_downloads_mu);
        // Testing and inserting are one step under the lock, so of two simultaneous requests for
        // one id only one goes on.
        if (!g_downloads.insert(model_id).second)
            throw CommandError::message("Download already in progress: " + model_id);
    }
    // Declared after the insertion succeeded: a refused request has thrown by then and cannot
    // erase the id of the download that is running.
    struct Release {
        std::string id;
        ~Release() {
            std::lock_guard lock(g_downloads_mu);
            g_downloads.erase(id);
        }
    } release{model_id};

    const std::string url =
        model_hub_base() + "/ggerganov/whisper.cpp/resolve/main/" + row->file_name;
    fs::path tmp = dest;
    // Only the last suffix is swapped: `model.en.bin` is downloaded as `model.en.tmp` in the same
    // folder.
    tmp.replace_extension("tmp");
    atomic_file::TempSibling file(tmp, dest);
    std::ofstream out;
    std::uint64_t received = 0, total = 0;
    // Becomes true only after a 2xx status and a successful opening of the temporary file; the
    // body callback refuses data until then.
    bool status_checked = false;
    // A callback can only answer false to stop the transfer, so the reason is kept here and
    // reported once `perform` has ended.
    std::optional<std::string> write_error;
    http::Request req;
    req.url = url;
    // Large files: no total limit worth having, but a dead connection is still noticed.
    req.timeouts.total = std::chrono::hours(12);
    http::Response head;
    // One event per body piece would flood the interface on a fast connection.
    model_catalog::download::ThrottledProgress progress([&](std::uint64_t got, std::uint64_t of) {
        ModelDownloadProgress p;
        p.downloaded_mb = static_cast<double>(got) / 1048576.0;
        p.total_mb = static_cast<double>(of) / 1048576.0;
        // Integer division: 50 MB of 200 MB give 25. An unknown total gives 0, and so does a count
        // that would overflow 64 bits when multiplied by 100.
        p.percent = of && got <= UINT64_MAX / 100 ? static_cast<std::uint32_t>(got * 100 / of) : 0;
        // An event that cannot be delivered must not end the download.
        try {
            app.events().emit(kModelDownloadEvent, nlohmann::ordered_json(p));
        } catch (const std::exception &) {
        }
    });
    req.on_body = [&](std::string_view piece) -> bool {
        if (!status_checked)
            return false;
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) {
            write_error = std::error_code(errno, std::generic_category()).message();
            return false;
        }
        received += piece.size();
        progress(received, total);
        return true;
    };
    // The status and length are known before the first piece of the body.
    req.on_response = [&](int status, const http::Headers &headers) -> bool {
        // Kept outside the callback because `perform` may end by throwing, which leaves no
        // response to read the status from.
        head.status = status;
        head.headers = headers;
        if (status < 200 || status > 299)
            return false;
        if (auto len = head.header("Content-Length")) {
            try {
                total = std::stoull(*len);
            } catch (const std::exception &) {
                // An unreadable length counts as unknown, which leaves the percentage at 0 and
                // turns off the length check after the transfer.
                total = 0;
            }
        }
        out.open(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            write_error = std::error_code(errno, std::generic_category()).message();
            return false;
        }
        status_checked = true;
        return true;
    };
    http::Response res;
    try {
        res = http::perform(req);
    } catch (const http::TransportError &e) {
        // The order matters: a transfer stopped by a callback can arrive here as a transport
        // error, so a write error and a refused status are looked at before the connection is
        // blamed.
        if (write_error)
            throw CommandError::io(*write_error);
        if (head.status != 0 && (head.status < 200 || head.status > 299))
            throw CommandError::message(
                fmt::format("HTTP {}: {}", http::status_text(head.status), url));
        // Once the response was accepted the stream broke; before that the download never started.
        if (received > 0 || status_checked)
            throw CommandError::message(std::string("Stream error: ") + e.what());
        throw CommandError::message(std::string("Download failed: ") + e.what());
    }
    if (!res.success())
        throw CommandError::message(fmt::format("HTTP {}: {}", http::status_text(res.status), url));
    if (!status_checked)
        out.open(tmp, std::ios::binary | std::ios::trunc); // an empty body
    out.close();
    // Closing writes the last buffered bytes, so a failure there has to be seen before the file is
    // put in place.
    if (!out)
        throw CommandError::io(std::error_code(errno, std::generic_category()).message());
    progress.finish();
    // A body shorter than announced is never put in place as a model.
    if (total > 0 && received != total)
        throw CommandError::message(model_catalog::download::incomplete_text(total, received));
    try {
        // Reached only after the file closed without error and a known length matched, so the
        // target name never shows a partial download from this run.
        file.commit();
    } catch (const atomic_file::Failure &e) {
        throw CommandError::io(e.code().message());
    }
}

void cancel_generation(AppState &state) {
    // A whisper run that was given this flag sees it at its next poll, about 100 ms later at most,
    // and kills its program.
    state.cancel_flag->store(true, std::memory_order_release);
    job_cancel::cancel_all();
}

// Tells only whether a proxy address is configured; blanks alone count as none, and the service is
// not contacted here.
bool prosody_subtitles_available() {
    return !utf8::trim(cloud_config::norvane_proxy_url()).empty();
}

} // namespace lumora::commands::generation
