#include "shell/builder.hpp"

#include "shell/color_scheme.hpp"
#include "shell/log.hpp"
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
    g_set_prgname(config.package.name.c_str());
    g_set_application_name(config.product_name.c_str());

    // The runtime lives until the process ends: the hand-off thread's handles and posted requests
    // may outlive this call's frame only in the sense that the process exits right after it.
    auto* runtime = new Runtime(std::move(config), std::move(plugins_));
    follow_portal_color_scheme();
    runtime->create_windows();

    if (setup_) {
        App app(*runtime);
        if (Status status = setup_(app); !status)
            return status;
    }
    tolvar_log_step("run: event loop");
    gtk_main();
    tolvar_log_step("run: event loop ended");
    return Status::ok();
}

} // namespace tolvar::shell
