#include "shell/runtime.hpp"

#include "shell/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tolvar::shell {
namespace {

PermissionCatalogue catalogue_with(const std::vector<std::unique_ptr<Plugin>>& plugins) {
    PermissionCatalogue catalogue = builtin_permission_catalogue();
    for (const auto& plugin : plugins)
        catalogue.add(plugin->permissions());
    return catalogue;
}

int px(double logical) {
    return static_cast<int>(logical + 0.5);
}

// Window-manager functions follow the record's maximizable/minimizable/closable/resizable keys;
// GTK 3 has no per-button switches, so they are set on the GDK window once it exists.
struct WmFunctions {
    bool resizable, maximizable, minimizable, closable;
};

void apply_wm_functions(GtkWidget* widget, gpointer data) {
    const auto* fn = static_cast<const WmFunctions*>(data);
    if (fn->resizable && fn->maximizable && fn->minimizable && fn->closable)
        return;
    int functions = GDK_FUNC_MOVE;
    if (fn->resizable)
        functions |= GDK_FUNC_RESIZE;
    if (fn->maximizable)
        functions |= GDK_FUNC_MAXIMIZE;
    if (fn->minimizable)
        functions |= GDK_FUNC_MINIMIZE;
    if (fn->closable)
        functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean log_mapped(GtkWidget*, GdkEvent*, gpointer state) {
    tolvar_log_step("window shown: %s", static_cast<WindowState*>(state)->label.c_str());
    return FALSE;
}

void log_active(GObject* widget, GParamSpec*, gpointer state) {
    if (gtk_window_is_active(GTK_WINDOW(widget)) && gtk_widget_get_visible(GTK_WIDGET(widget)))
        tolvar_log_step("window focused: %s", static_cast<WindowState*>(state)->label.c_str());
}

gboolean log_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                         gpointer state) {
    tolvar_log_step("load failed: %s %s (%s)", static_cast<WindowState*>(state)->label.c_str(), uri,
                    error->message);
    return FALSE; // let WebKit show its error page
}

} // namespace

Runtime::Runtime(AppConfig config, std::vector<std::unique_ptr<Plugin>> plugins)
    : config_(std::move(config)), plugins_(std::move(plugins)),
      access_(catalogue_with(plugins_), config_.capabilities, config_.local_origin()) {
    // Page storage of the program lives under its identifier, apart from other WebKit programs.
    g_autofree char* data_dir =
        g_build_filename(g_get_user_data_dir(), config_.identifier.c_str(), nullptr);
    g_autofree char* cache_dir =
        g_build_filename(g_get_user_cache_dir(), config_.identifier.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (config_.install_local_scheme)
        config_.install_local_scheme(context_);
}

void Runtime::create_windows() {
    for (const auto& record : config_.windows)
        create_window(record);
}

std::optional<WindowHandle> Runtime::find_window(std::string_view label) const {
    for (const auto& window : windows_) {
        if (window->state->label == label && window->state->widget != nullptr)
            return WindowHandle(window->state);
    }
    return std::nullopt;
}

std::string Runtime::url_of(const WindowUrl& url) const {
    if (url.kind == WindowUrl::Kind::external)
        return url.value;
    std::string path = url.value;
    if (!path.starts_with('/'))
        path.insert(path.begin(), '/');
    return config_.local_origin() + path;
}

void Runtime::create_window(const WindowRecord& record) {
    auto window = std::make_unique<Window>();
    window->state = std::make_shared<WindowState>(record.label);
    WindowState* state = window->state.get();

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(widget);
    state->widget = widget;
    // The label doubles as the X window role, so tools can tell the windows apart.
    gtk_window_set_role(gtk_window, record.label.c_str());
    gtk_window_set_title(gtk_window, record.title.c_str());
    gtk_window_set_default_size(gtk_window, px(record.width), px(record.height));

    GdkGeometry geometry{};
    int hints = 0;
    if (record.min_width || record.min_height) {
        geometry.min_width = px(record.min_width.value_or(0));
        geometry.min_height = px(record.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (record.max_width || record.max_height) {
        geometry.max_width = record.max_width ? px(*record.max_width) : G_MAXSHORT;
        geometry.max_height = record.max_height ? px(*record.max_height) : G_MAXSHORT;
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0)
        gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(hints));

    if (record.center)
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    else if (record.x && record.y)
        gtk_window_move(gtk_window, px(*record.x), px(*record.y));

    gtk_window_set_resizable(gtk_window, record.resizable);
    gtk_window_set_decorated(gtk_window, record.decorations);
    gtk_window_set_deletable(gtk_window, record.closable);
    gtk_window_set_accept_focus(gtk_window, record.focusable);
    gtk_window_set_focus_on_map(gtk_window, record.focus && record.focusable);
    gtk_window_set_keep_above(gtk_window, record.always_on_top);
    gtk_window_set_keep_below(gtk_window, record.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gtk_window, record.skip_taskbar);
    gtk_window_set_skip_pager_hint(gtk_window, record.skip_taskbar);
    if (record.visible_on_all_workspaces)
        gtk_window_stick(gtk_window);
    if (record.fullscreen)
        gtk_window_fullscreen(gtk_window);
    if (record.maximized)
        gtk_window_maximize(gtk_window);
    if (record.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
    }
    // Decorations drawn by the window manager carry its own shadow; GTK has no switch for it, and
    // content protection has no X11 counterpart.
    auto* wm =
        new WmFunctions{record.resizable, record.maximizable, record.minimizable, record.closable};
    g_signal_connect_data(
        widget, "realize", G_CALLBACK(apply_wm_functions), wm,
        [](gpointer data, GClosure*) { delete static_cast<WmFunctions*>(data); },
        G_CONNECT_DEFAULT);

    if (record.parent) {
        for (const auto& other : windows_)
            if (other->state->label == *record.parent && other->state->widget != nullptr)
                gtk_window_set_transient_for(gtk_window, GTK_WINDOW(other->state->widget));
    }

    // One content manager per webview, so a page's call is always attributed to its own window.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& plugin : plugins_) {
        const std::string source = plugin->page_script();
        if (source.empty())
            continue;
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, "is-ephemeral",
                                              record.incognito ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    window->view = view;
    window->channel = std::make_unique<PageChannel>(record.label, access_, plugins_);
    window->channel->attach(content, view);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (record.user_agent)
        webkit_settings_set_user_agent(settings, record.user_agent->c_str());
    if (record.proxy_url) {
        WebKitNetworkProxySettings* proxy =
            webkit_network_proxy_settings_new(record.proxy_url->c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            webkit_web_view_get_website_data_manager(view), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
            proxy);
        webkit_network_proxy_settings_free(proxy);
    }
    if (record.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (GdkRGBA colour; record.background_color &&
               gdk_rgba_parse(&colour, record.background_color->c_str())) {
        // The view paints nothing until its web process has a frame; until then the window's
        // own background shows, so both get the colour.
        webkit_web_view_set_background_color(view, &colour);
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = "window { background-color: " + *record.background_color + "; }";
        if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                           GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    if (!record.drag_drop_enabled)
        gtk_drag_dest_unset(GTK_WIDGET(view));

    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    Window* raw = window.get();
    g_signal_connect(widget, "destroy", G_CALLBACK(&Runtime::on_destroy), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Runtime::on_load_changed), raw);
    g_signal_connect(view, "load-failed", G_CALLBACK(log_load_failed), state);
    g_signal_connect(widget, "map-event", G_CALLBACK(log_mapped), state);
    g_signal_connect(widget, "notify::is-active", G_CALLBACK(log_active), state);
    g_object_set_data(G_OBJECT(widget), "tolvar-runtime", this);

    raw->url = url_of(record.url);
    ++open_windows_;
    windows_.push_back(std::move(window));
    tolvar_log_step("window created: %s %s", record.label.c_str(), raw->url.c_str());
    // Hidden windows load in the background once the visible ones have painted, so the page the
    // user sees first does not share the start-up with them; a slow first paint only holds them
    // back for a while.
    if (record.visible) {
        start_load(*raw);
    } else if (deferred_timer_ == 0) {
        deferred_timer_ = g_timeout_add(
            3000,
            [](gpointer self) {
                auto* runtime = static_cast<Runtime*>(self);
                runtime->deferred_timer_ = 0;
                runtime->start_deferred_loads();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    // A hidden window exists all the same (its page loads and paints in the background); only
    // mapping waits for a show request.
    gtk_widget_realize(widget);
    if (record.visible)
        gtk_widget_show(widget);
}

void Runtime::start_load(Window& window) {
    if (window.loading || window.view == nullptr)
        return;
    window.loading = true;
    tolvar_log_step("load started: %s", window.state->label.c_str());
    webkit_web_view_load_uri(window.view, window.url.c_str());
}

void Runtime::start_deferred_loads() {
    if (deferred_timer_ != 0) {
        g_source_remove(deferred_timer_);
        deferred_timer_ = 0;
    }
    for (const auto& window : windows_)
        start_load(*window);
}

bool Runtime::visible_windows_painted() const {
    for (const auto& window : windows_) {
        const GtkWidget* widget = window->state->widget;
        if (widget != nullptr && gtk_widget_get_visible(const_cast<GtkWidget*>(widget)) &&
            !window->painted)
            return false;
    }
    return true;
}

void Runtime::on_destroy(void* widget, void* window_ptr) {
    auto* window = static_cast<Window*>(window_ptr);
    auto* self = static_cast<Runtime*>(g_object_get_data(G_OBJECT(widget), "tolvar-runtime"));
    window->state->closed.store(true, std::memory_order_release);
    window->state->widget = nullptr;
    window->view = nullptr;
    tolvar_log_step("window closed: %s", window->state->label.c_str());
    if (self->visible_windows_painted())
        self->start_deferred_loads();
    // The shell's default: the program ends when its last window is gone.
    if (--self->open_windows_ == 0)
        gtk_main_quit();
}

void Runtime::on_after_paint(GdkFrameClock* clock, void* window_ptr) {
    auto* window = static_cast<Window*>(window_ptr);
    tolvar_log_step("first frame: %s", window->state->label.c_str());
    g_signal_handler_disconnect(clock, window->frame_handler);
    window->frame_handler = 0;
    window->painted = true;
    auto* self =
        static_cast<Runtime*>(g_object_get_data(G_OBJECT(window->state->widget), "tolvar-runtime"));
    if (self->visible_windows_painted())
        self->start_deferred_loads();
}

void Runtime::on_load_changed(WebKitWebView* view, int event, void* window_ptr) {
    auto* window = static_cast<Window*>(window_ptr);
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    const char* label = window->state->label.c_str();
    tolvar_log_step("load finished: %s %s", label, webkit_web_view_get_uri(view));
    if (window->first_frame_logged || !gtk_widget_get_mapped(GTK_WIDGET(view)))
        return;
    window->first_frame_logged = true;
    // The first frame the window paints once its page has loaded.
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window->state->widget)) {
        window->frame_handler =
            g_signal_connect(clock, "after-paint", G_CALLBACK(&Runtime::on_after_paint), window);
        gtk_widget_queue_draw(window->state->widget);
    }
}

} // namespace tolvar::shell
