#pragma once
// One process-wide logging facade: records with a level, a target (the writer's module path) and
// a message, written to one console stream and the size-limited file "vuverodiv.log".
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace lumora::logging {

inline constexpr const char *kLogFileName = "vuverodiv.log";
inline constexpr std::size_t kLogFileLimit = 5'000'000;

struct Options {
    std::filesystem::path log_dir; // where "vuverodiv.log" lives; created when missing
    std::FILE *console = stdout;   // nullptr: no console output
    std::size_t file_limit = kLogFileLimit;
};

// Starts the outputs. Records logged before it are kept in no file. Calling it again replaces the
// outputs (tests do this).
void init(const Options &options);
// Closes the file output; records after it go to the console only.
void shutdown();

// The logger of one target, for example "lumora_lib::db" or "webview".
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// "[2026-12-17][18:24:19][target][INFO] message"
std::string format_line(std::int64_t unix_seconds, std::string_view target,
                        spdlog::level::level_enum level, std::string_view message);

// Fatal errors (uncaught exceptions reaching std::terminate, and fatal signals) are logged as
// "panic: " and their report under "lumora_lib::logging", then the previous handler runs.
void install_panic_hook();

// Text from outside (the interface) with its line breaks escaped, so it cannot forge records.
std::string escape_line_breaks(std::string_view text);

// An error reported by the interface, logged under the target "webview" with its line breaks
// escaped.
void log_webview_error(std::string_view message);

} // namespace lumora::logging
