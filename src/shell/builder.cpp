#include "shell/builder.hpp"

#include "common/log.hpp"
#include "shell/desktop_appearance.hpp"
#include "shell/runtime.hpp"

#include <gtk/gtk.h>

namespace tolvar::shell {

std::optional<WindowHandle> App::get_webview_window(std::string_view label) const {
    return runtime_.find_window(label);
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Status Builder::run(AppConfig config) {
    tolvar_log_step("run: start");
    if (!gtk_init_check(nullptr, nullptr))
        return Status::error("failed to initialize GTK (is a display available?)");
    g_set_prgname(config.program_name.c_str());
    g_set_application_name(config.product_name.c_str());

    // The runtime lives as long as the event loop; requests the hand-off thread posts after it
    // hold the window state they need, and find no window to act on.
    Runtime runtime(std::move(config), std::move(plugins_));
    follow_portal_color_scheme();
    runtime.create_windows();

    if (setup_) {
        App app(runtime);
        if (Status status = setup_(app); !status)
            return status;
    }
    tolvar_log_step("run: event loop");
    runtime.run_event_loop();
    tolvar_log_step("run: event loop ended");
    return Status::ok();
}

} // namespace tolvar::shell
