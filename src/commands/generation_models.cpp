// Whisper model choice, the setup check, the simple model download and the display options.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/app.hpp"
#include "base/atomic_file.hpp"
#include "cloud/cloud_config.hpp"
#include "media/binaries.hpp"
#include "commands/error.hpp"
#include "commands/generation.hpp"
#include "commands/job_cancel.hpp"
#include "commands/state.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "model_catalog/catalog.hpp"
#include "model_catalog/download.hpp"
#include "base/paths.hpp"
#include "speech/engine.hpp"
#include "speech/stt.hpp"
#include "base/utf8.hpp"

namespace lumora::commands::generation {
namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path &p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::vector<fs::path> search_folders() {
    std::vector<fs::path> f{models_dir()};
    try {
        f.push_back(legacy_whisper_dir());
    } catch (const std::exception &) {
        // Without a cache folder there is no legacy folder to search.
    }
    return f;
}

// Downloads in flight, by model id: two downloads of one model would share the temporary file.
std::mutex g_downloads_mu;
std::set<std::string> g_downloads;

} // namespace

const std::vector<WhisperModelRow> &whisper_models() {
    static const std::vector<WhisperModelRow> rows{
        {"tiny.en", "ggml-tiny.en.bin", 75}, {"base.en", "ggml-base.en.bin", 142},
        {"base", "ggml-base.bin", 142},      {"small.en", "ggml-small.en.bin", 466},
        {"small", "ggml-small.bin", 466},    {"medium.en", "ggml-medium.en.bin", 1457},
        {"medium", "ggml-medium.bin", 1533}, {"large-v3", "ggml-large-v3.bin", 3094}};
    return rows;
}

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
}

void to_json(nlohmann::ordered_json &j, const ModelDownloadProgress &v) {
    j = nlohmann::ordered_json{
        {"downloaded_mb", v.downloaded_mb}, {"total_mb", v.total_mb}, {"percent", v.percent}};
}

fs::path models_dir() {
    return model_catalog::models_dir();
}

fs::path legacy_whisper_dir() {
    return paths::cache_dir() / "models";
}

fs::path selected_whisper_path() {
    fs::path dir = fs::path(paths::home_env()) / ".config" / "lumora";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir / "selected_whisper.txt";
}

std::optional<std::string> resolve_whisper_bin() {
    if (const char *v = std::getenv(kWhisperBinEnv); v && *v && path_exists(v))
        return std::string(v);
    try {
        fs::path beside = paths::executable_dir() / "whisper-cli";
        if (path_exists(beside))
            return utf8::lossy(beside.native());
    } catch (const std::exception &) {
    }
    for (const std::string &c : stt::whisper_cli_install_paths())
        if (path_exists(c))
            return c;
    // Anywhere on the search path, as a program installed by the system would be.
    if (const char *path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
            if (dir.empty())
                continue;
            fs::path p = fs::path(std::string(dir)) / "whisper-cli";
            if (::access(p.c_str(), X_OK) == 0)
                return utf8::lossy(p.native());
        }
    }
    return std::nullopt;
}

std::optional<std::string> load_selected_whisper_id() {
    std::ifstream in(selected_whisper_path(), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!utf8::is_valid(text))
        return std::nullopt;
    std::string trimmed(utf8::trim(text));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

std::optional<std::string> pick_whisper_id(const std::vector<fs::path> &folders,
                                           const std::optional<std::string> &selected) {
    if (selected) {
        const auto *row = model_catalog::find(*selected);
        if (row && row->engine == model_catalog::Engine::Whisper)
            for (const auto &f : folders)
                if (path_exists(f / row->file_name))
                    return row->id;
    }
    const auto &rows = whisper_models();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        for (const auto &f : folders)
            if (path_exists(f / it->file_name))
                return std::string(it->id);
    return std::nullopt;
}

std::optional<std::string> active_whisper_id() {
    return pick_whisper_id({models_dir()}, load_selected_whisper_id());
}

std::optional<std::string> find_whisper_model(App &) {
    auto folders = search_folders();
    if (auto id = pick_whisper_id(folders, load_selected_whisper_id())) {
        if (const auto *row = model_catalog::find(*id))
            for (const auto &f : folders)
                if (path_exists(f / row->file_name))
                    return utf8::lossy((f / row->file_name).native());
    }
    // No whisper file: the PocketSphinx English model stands in when it is installed.
    fs::path stand_in = speech::default_model_dir();
    if (speech::is_model_dir(stand_in))
        return utf8::lossy(stand_in.native());
    return std::nullopt;
}

std::string model_display_name(const std::string &model_path) {
    fs::path p(model_path);
    if (speech::is_model_dir(p))
        return speech::kStandInModelName;
    std::string stem = p.stem().native();
    if (stem.empty() || !utf8::is_valid(stem))
        return "?";
    return stem;
}

std::vector<std::pair<std::string, std::string>>
whisper_display_options(const std::vector<std::string> &a, const std::string &model_name,
                        const std::string &compute) {
    std::vector<std::pair<std::string, std::string>> out{{"--model", model_name}};
    for (std::size_t i = 0; i < a.size();) {
        const std::string &arg = a[i];
        bool has_next = i + 1 < a.size();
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
            i += 1;
        }
    }
    out.emplace_back("--compute", compute);
    return out;
}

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
    s.has_binary = resolve_whisper_bin().has_value();
    auto folders = search_folders();
    for (const auto &row : whisper_models()) {
        bool downloaded = false;
        for (const auto &f : folders)
            downloaded = downloaded || path_exists(f / row.file_name);
        s.models.push_back({row.id, row.file_name, row.size_mb, downloaded});
    }
    return s;
}

void set_active_whisper_model(std::string id) {
    const auto *row = model_catalog::find(id);
    if (!row)
        throw CommandError::message("Unknown model: " + id);
    if (row->engine != model_catalog::Engine::Whisper)
        throw CommandError::message(id + " is not a Whisper model");
    if (!path_exists(models_dir() / row->file_name))
        throw CommandError::message(id + " is not downloaded yet");
    fs::path path = selected_whisper_path();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out << id;
    if (!out || !out.flush()) {
        std::error_code ec(errno, std::generic_category());
        throw CommandError::message("Save selection: " + ec.message());
    }
}

void download_whisper_model(App &app, std::string model_id) {
    const WhisperModelRow *row = nullptr;
    for (const auto &r : whisper_models())
        if (model_id == r.id)
            row = &r;
    if (!row)
        throw CommandError::message("Unknown model: " + model_id);
    const fs::path dir = models_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw CommandError::io(ec.message());
    const fs::path dest = dir / row->file_name;
    if (fs::exists(dest, ec) || fs::is_symlink(dest, ec))
        return;

    {
        std::lock_guard lock(g_downloads_mu);
        if (!g_downloads.insert(model_id).second)
            throw CommandError::message("Download already in progress: " + model_id);
    }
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
    tmp.replace_extension("tmp");
    atomic_file::TempSibling file(tmp, dest);
    std::ofstream out;
    std::uint64_t received = 0, total = 0;
    bool status_checked = false;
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
        p.percent = of && got <= UINT64_MAX / 100 ? static_cast<std::uint32_t>(got * 100 / of) : 0;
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
        head.status = status;
        head.headers = headers;
        if (status < 200 || status > 299)
            return false;
        if (auto len = head.header("Content-Length")) {
            try {
                total = std::stoull(*len);
            } catch (const std::exception &) {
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
        if (write_error)
            throw CommandError::io(*write_error);
        if (head.status != 0 && (head.status < 200 || head.status > 299))
            throw CommandError::message(
                fmt::format("HTTP {}: {}", http::status_text(head.status), url));
        if (received > 0 || status_checked)
            throw CommandError::message(std::string("Stream error: ") + e.what());
        throw CommandError::message(std::string("Download failed: ") + e.what());
    }
    if (!res.success())
        throw CommandError::message(fmt::format("HTTP {}: {}", http::status_text(res.status), url));
    if (!status_checked)
        out.open(tmp, std::ios::binary | std::ios::trunc); // an empty body
    out.close();
    if (!out)
        throw CommandError::io(std::error_code(errno, std::generic_category()).message());
    progress.finish();
    // A body shorter than announced is never put in place as a model.
    if (total > 0 && received != total)
        throw CommandError::message(model_catalog::download::incomplete_text(total, received));
    try {
        file.commit();
    } catch (const atomic_file::Failure &e) {
        throw CommandError::io(e.code().message());
    }
}

void cancel_generation(AppState &state) {
    state.cancel_flag->store(true, std::memory_order_release);
    job_cancel::cancel_all();
}

bool prosody_subtitles_available() {
    return !utf8::trim(cloud_config::norvane_proxy_url()).empty();
}

} // namespace lumora::commands::generation
