#include "shell/builder.hpp"

#include "common/log.hpp"
#include "shell/desktop_appearance.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/runtime.hpp"
#include "shell/single_instance.hpp"

#include <gtk/gtk.h>

#include <optional>

namespace tolvar::shell {
namespace {

// Every window of the program carries the icon, in each size it comes in.
void set_default_icon(const std::vector<std::span<const unsigned char>>& images) {
    GList* pixbufs = nullptr;
    for (const auto& png : images) {
        auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
        GError* error = nullptr;
        if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader.get(), &error)) {
            pixbufs = g_list_append(pixbufs, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader.get())));
        } else {
            tolvar_log_step("icon image not loaded: %s", error->message);
            g_error_free(error);
            gdk_pixbuf_loader_close(loader.get(), nullptr);
        }
    }
    if (pixbufs != nullptr)
        gtk_window_set_default_icon_list(pixbufs);
    g_list_free_full(pixbufs, g_object_unref);
}

} // namespace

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
    // The windows' class (WM_CLASS on X11, the application id on Wayland) is the identifier, so
    // the desktop groups them under the program's launcher. GTK's start-up derives a capitalised
    // class from the program name; it is set again, as is, before any window exists.
    g_set_prgname(config.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return Status::error("failed to initialize GTK (is a display available?)");
    gdk_set_program_class(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());

    std::optional<SingleInstance> instance;
    if (config.single_instance) {
        instance.emplace(config.identifier);
        if (instance->is_secondary()) {
            instance->activate_primary();
            tolvar_log_step("run: handed over to the running launch");
            return Status::ok();
        }
    }
    set_default_icon(config.icons);

    // The runtime lives as long as the event loop; requests the hand-off thread posts after it
    // hold the window state they need, and find no window to act on.
    Runtime runtime(std::move(config), std::move(plugins_));
    follow_portal_color_scheme();
    runtime.create_windows();
    if (instance)
        instance->on_activate([&runtime] { runtime.bring_to_front(); });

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
