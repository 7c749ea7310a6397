/*
 * Turns a chosen tray item into calls on the application: both opening items go through
 * show_main_window, while quitting raises a shared flag and then requests the exit.
 */
#include "scheduler/reminders/tray_menu.hpp"

#include <atomic>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/app_lifecycle.hpp"

namespace lumora::reminders {

void show_main_window(App &app, bool dashboard) {
    try {
        app.window().show();
    } catch (const std::exception &) {
    }
    if (!dashboard)
        return;
    // A separate try block, so a window that fails to show does not also cancel the view change.
    try {
        app.events().emit(kNavigateEvent, nlohmann::ordered_json(std::string(kDashboardView)));
    } catch (const std::exception &) {
    }
}

void on_tray_item(App &app, std::string_view id) {
    if (id == "open") {
        show_main_window(app, false);
    } else if (id == "review") {
        show_main_window(app, true);
    } else if (id == "quit") {
        // Stays set even if the exit request throws.
        quitting().store(true, std::memory_order_seq_cst);
        try {
            app.window().request_exit(0);
        } catch (const std::exception &) {
        }
    }
}

} // namespace lumora::reminders
