/*
 * Takes the start-up from a damaged database to the end of the process. offer_restore_and_exit
 * looks for the newest automatic backup, asks whether to restore it, with auto_backup_label
 * supplying the date in the question, and closes each of its branches with end_process. The
 * restore runs on the runtime's pool and reports back through a promise.
 */
#include "main/restore_offer.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>

#include <fmt/format.h>

#include "backup/auto_backup.hpp"
#include "backup/manifest.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "commands/backup.hpp"

namespace lumora {

namespace {
constexpr long long kMinLabelYear = -262144;
constexpr long long kMaxLabelYear = 262143;
} // namespace

std::string auto_backup_label(const std::string &file_name) {
    const std::string fallback = "an earlier date";
    if (!utf8::is_valid(file_name))
        return fallback;
    auto ms = backup::auto_backup_timestamp(file_name);
    if (!ms)
        return fallback;
    // Whole seconds rounded down, also before 1970.
    std::int64_t secs = *ms / 1000;
    // Division truncates toward zero, so a negative remainder needs one more step down: -1500 ms
    // gives -1, then -2, while 1500 ms stays at 1.
    if (*ms % 1000 < 0)
        --secs;
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return fallback;
    // The calendar of dates this program handles ends here, far beyond any real backup.
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    if (year < kMinLabelYear || year > kMaxLabelYear)
        return fallback;
    char buf[64];
    // A result of 0 means the text did not fit, and the buffer's contents are then unspecified.
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) == 0)
        return fallback;
    return buf;
}

namespace {

// std::exit does not unwind the stack, so the locals of the callers are not destroyed. Nothing may
// be logged after this begins.
[[noreturn]] void end_process() {
    logging::shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(kRestoreOfferExitCode);
}

int show(App &app, const char *title, std::string message, MessageKind kind,
         std::vector<std::string> buttons) {
    MessageDialogOptions o;
    o.title = title;
    o.message = std::move(message);
    o.kind = kind;
    o.buttons = std::move(buttons);
    return app.dialogs().message(o);
}

} // namespace

void offer_restore_and_exit(App &app, const std::filesystem::path &data_dir,
                            const std::string &detail) {
    auto log = logging::logger("lumora");
    // Logged before any dialog, so the detail is recorded whatever the learner answers.
    log->error("database is damaged: {}", detail);

    auto newest = backup::newest_auto_backup(data_dir);
    if (!newest) {
        show(app, "Cannot open your data",
             fmt::format("Your data file is damaged and there is no backup to restore from.\n\n{}"
                         "\n\nThe file is at:\n{}",
                         detail, backup::path_text(data_dir / backup::kDatabaseName)),
             MessageKind::Error, {"OK"});
        end_process();
    }

    std::string label = auto_backup_label(newest->filename().native());
    int answer = show(
        app, "Restore from backup?",
        fmt::format("Your data file is damaged and cannot be opened.\n\nYou can restore the backup "
                    "from {}. Anything you did after that will not be in it. Your current file is "
                    "kept alongside the restored one.\n\n{}",
                    label, detail),
        MessageKind::Error, {"Restore", "Quit"});
    // 0 is the place of "Restore" in the button list; any other answer ends the process before a
    // restore begins.
    if (answer != 0)
        end_process();

    // The restore runs on the asynchronous pool while this thread waits for it.
    std::string archive = backup::path_text(*newest);
    std::promise<std::string> done; // empty text: success
    auto result = done.get_future();
    // app and done are captured by reference, which holds because this frame stays in place: the
    // thread waits for the result and then leaves through std::exit.
    runtime::spawn([&app, &done, archive] {
        try {
            commands::backup::backup_restore(app, archive);
            done.set_value({});
        } catch (const std::exception &e) {
            std::string text = e.what();
            done.set_value(text.empty() ? std::string("restore failed") : text);
        }
    });
    std::string failure = result.get();
    if (failure.empty()) {
        show(app, "Backup restored", "Your data has been restored. Please start the app again.",
             MessageKind::Info, {"OK"});
    } else {
        log->error("restore failed: {}", failure);
        show(app, "Restore failed", "The backup could not be restored.\n\n" + failure,
             MessageKind::Info, {"OK"});
    }
    // A successful restore ends here too, with the same exit code as a failed one.
    end_process();
}

} // namespace lumora
