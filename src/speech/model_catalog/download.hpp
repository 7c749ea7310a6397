#pragma once
// Downloads of catalogue models into the models folder: resumable through a ".part" file beside
// the destination, checked (size always, SHA-256 when the catalogue gives one) before the file is
// moved into place, with a free-space check, progress callbacks and cooperative cancellation.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/model_catalog/catalog.hpp"

namespace lumora {
class App;
}

namespace lumora::model_catalog::download {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Progress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

inline constexpr std::uint64_t kVoiceBytes = 522'240;

// Lower-case hex digests; throw std::system_error.
std::string sha256_file(const std::filesystem::path &path);
std::string sha1_file(const std::filesystem::path &path);
std::string digest_file(const std::filesystem::path &path, Digest::Kind kind);
// The first byte of a "Content-Range: bytes FIRST-LAST/TOTAL" value; none when it is not one.
std::optional<std::uint64_t> content_range_start(std::string_view value);
std::uint64_t resume_offset(const std::filesystem::path &path);
bool has_free_space(const std::filesystem::path &folder, std::uint64_t needed);
// The voices end to end; one not of kVoiceBytes is refused with incomplete_text.
std::string assemble_voices(const std::vector<std::string> &voices);
// "Download incomplete (expected {} bytes, got {})": a body shorter than its announced length.
std::string incomplete_text(std::uint64_t expected, std::uint64_t got);

// Each throws lumora::Error with the learner-facing text.
// A partial file is continued with a range request; a 206 answer counts only when its
// Content-Range starts at the byte asked for, else the partial file is dropped and the file is
// fetched again from its start.
void stream_to_file(
    const std::string &url, const std::filesystem::path &dest, const std::optional<Digest> &digest,
    const CancelFlag &cancel,
    const std::function<void(std::uint64_t written, std::uint64_t total)> &progress);
void download_catalog_model(const CatalogModel &row, const CancelFlag &cancel,
                            const Progress &progress);

// Emits at most every 100 ms, plus the first and the last call of a transfer. Without a known
// total the last call cannot be recognised: `finish` emits it when it was held back.
class ThrottledProgress {
  public:
    explicit ThrottledProgress(std::function<void(std::uint64_t, std::uint64_t)> emit)
        : emit_(std::move(emit)) {}
    void operator()(std::uint64_t downloaded, std::uint64_t total);
    void finish();

  private:
    std::function<void(std::uint64_t, std::uint64_t)> emit_;
    std::chrono::steady_clock::time_point last_{};
    bool any_ = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> held_;
};

} // namespace lumora::model_catalog::download

namespace lumora::model_catalog::commands {

// One cancel flag per model id being downloaded.
class DownloadState {
  public:
    download::CancelFlag start(const std::string &id);
    // Registers the id unless it is already registered (then null), under one lock, so two
    // downloads of one id can never both get past the check.
    download::CancelFlag try_start(const std::string &id);
    void finish(const std::string &id);
    void cancel(const std::string &id);
    bool running(const std::string &id);

  private:
    std::mutex mu_;
    std::map<std::string, download::CancelFlag> flags_;
};

struct ModelDownloadEvent {
    std::string id;
    double downloaded_mb = 0;
    double total_mb = 0;
    std::uint32_t percent = 0;
};
void to_json(nlohmann::ordered_json &j, const ModelDownloadEvent &v);
ModelDownloadEvent progress_event(const std::string &id, std::uint64_t downloaded,
                                  std::uint64_t total);

void download_model(App &app, DownloadState &state, std::string id);
void cancel_model_download(DownloadState &state, std::string id);

} // namespace lumora::model_catalog::commands
