#pragma once
// Native dialogs: file choosers (GtkFileChooserNative) and message dialogs. The *_async forms run
// on the main thread and call back there; the blocking Dialogs interface may be used from any
// thread (from a worker it hands the dialog to the main thread and waits).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/app.hpp"

namespace lumora::host::gtk {

class GtkDialogs final : public Dialogs {
  public:
    using OpenDone = std::function<void(std::optional<std::vector<std::string>>)>;
    using SaveDone = std::function<void(std::optional<std::string>)>;
    using MessageDone = std::function<void(int)>;

    // `parent` gives the window the dialogs belong to (may return nullptr).
    explicit GtkDialogs(std::function<GtkWindow *()> parent) : parent_(std::move(parent)) {}

    void open_async(const OpenDialogOptions &o, OpenDone done);
    void save_async(const SaveDialogOptions &o, SaveDone done);
    void message_async(const MessageDialogOptions &o, MessageDone done);

    std::optional<std::vector<std::string>> open(const OpenDialogOptions &o) override;
    std::optional<std::string> save(const SaveDialogOptions &o) override;
    int message(const MessageDialogOptions &o) override;

  private:
    std::function<GtkWindow *()> parent_;
};

} // namespace lumora::host::gtk
