/*
 * Turns a percentage into the bus signal that launchers draw as a progress bar. show() clamps the
 * value, drops a repeat, and builds and emits the property map, holding the lock from the
 * comparison to the update of the remembered value so that concurrent calls cannot interleave.
 */
#include "platform/launcher_entry.hpp"

#include <algorithm>

#include "base/logging.hpp"

namespace lumora::launcher_entry {

LauncherEntry::LauncherEntry(std::string app_uri) : app_uri_(std::move(app_uri)) {}

void LauncherEntry::show(std::optional<int> percent) {
    if (percent)
        percent = std::clamp(*percent, 0, 100);
    std::lock_guard lock(mu_);
    // sent_ is needed because last_ starts as nullopt, which would otherwise make a first call to
    // hide the bar look like a repeat.
    if (sent_ && last_ == percent)
        return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // 42 is sent as 0.42; a hidden bar still carries 0.0.
    g_variant_builder_add(&props, "{sv}", "progress",
                          g_variant_new_double(percent ? *percent / 100.0 : 0.0));
    g_variant_builder_add(&props, "{sv}", "progress-visible",
                          g_variant_new_boolean(percent.has_value()));
    GError *err = nullptr;
    if (!g_dbus_connection_emit_signal(bus_.get(), nullptr, kObjectPath, kInterface, kSignal,
                                       g_variant_new("(sa{sv})", app_uri_.c_str(), &props), &err)) {
        // The bar is a courtesy: the work it shows goes on.
        logging::logger("lumora_lib::platform")
            ->warn("launcher progress not sent: {}", platform::take_error_text(err));
        return;
    }
    // Recorded after a successful emit, so a failed value is tried again when it is next reported.
    sent_ = true;
    last_ = percent;
}

} // namespace lumora::launcher_entry
