/*
 * Owns the running shell: configuration, plugins, access rules, web context, and one Window per
 * record with its native window, page channel and web view. Visible windows start loading at once.
 * Hidden ones wait until hidden_windows_may_load agrees, which is checked after a first paint or a
 * close, or until a single fallback timer fires. GTK signals carry raw Window pointers into the
 * static handlers, which update load state and end the loop when the last window is destroyed.
 * Closed windows stay in windows_ with a null native window.
 */
#include "shell/runtime.hpp"

#include "common/log.hpp"
#include "shell/native_window.hpp"
#include "site/origin.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace tolvar::shell {
namespace {

PermissionCatalogue catalogue_with(const std::vector<std::unique_ptr<Plugin>>& plugins) {
    PermissionCatalogue catalogue = builtin_permission_catalogue();
    for (const auto& plugin : plugins)
        catalogue.add(plugin->permissions());
    return catalogue;
}

} // namespace

// Members initialize in declaration order, so plugins_ already holds the moved plugins when
// access_ reads their groups.
Runtime::Runtime(AppConfig config, std::vector<std::unique_ptr<Plugin>> plugins)
    : config_(std::move(config)), plugins_(std::move(plugins)),
      access_(catalogue_with(plugins_), config_.capabilities),
      context_(config_.identifier, config_.site, config_.content_security_policy) {}

Runtime::~Runtime() {
    // Removing the timer keeps its callback from running on a destroyed Runtime.
    if (fallback_timer_ != 0)
        g_source_remove(fallback_timer_);
    // Windows still open (the loop ended some other way) go first, while what they use is here.
    for (const auto& window : windows_)
        if (window->state->window != nullptr)
            gtk_widget_destroy(GTK_WIDGET(window->state->window));
}

void Runtime::create_windows() {
    for (const auto& record : config_.windows)
        create_window(record);
}

std::optional<WindowHandle> Runtime::find_window(std::string_view label) const {
    for (const auto& window : windows_) {
        // Only live windows are found; if labels repeat, the first live one in record order wins.
        if (window->state->label == label && window->state->window != nullptr)
            return WindowHandle(window->state);
    }
    return std::nullopt;
}

void Runtime::bring_to_front() {
    // Walking backwards presents the last-created window that is visible.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        GtkWindow* native = (*it)->state->window;
        if (native != nullptr && gtk_widget_get_visible(GTK_WIDGET(native))) {
            tolvar_log_step("bring to front: %s", (*it)->state->label.c_str());
            gtk_window_present(native);
            return;
        }
    }
    tolvar_log_step("bring to front: no window shown yet");
}

void Runtime::run_event_loop() {
    // With no window open nothing would call gtk_main_quit, so the loop is not entered.
    if (open_windows_ > 0)
        gtk_main();
}

void Runtime::create_window(const WindowRecord& record) {
    // Each Window is on the heap, so the raw pointer given to the signals survives windows_
    // growing.
    auto window = std::make_unique<Window>(Window{
        *this, std::make_shared<WindowState>(record.label), nullptr, {}, record.url.address(), {}});
    GtkWindow* parent = nullptr;
    // Only windows created earlier are searched; a parent that is unknown, listed later or already
    // closed leaves parent null.
    if (record.parent)
        if (auto handle = std::ranges::find_if(
                windows_, [&](const auto& other) { return other->state->label == *record.parent; });
            handle != windows_.end())
            parent = (*handle)->state->window;
    GtkWindow* native = create_native_window(record, *window->state, parent);
    window->state->window = native;

    std::vector<std::string> origins = config_.navigation_origins;
    origins.push_back(site::origin_of(window->url));
    // The channel comes first because the view is built on its content manager.
    window->channel = std::make_unique<PageChannel>(record.label, access_, plugins_);
    window->view = create_web_view(context_, window->channel->content_manager(), record,
                                   NavigationPolicy(std::move(origins)));
    gtk_container_add(GTK_CONTAINER(native), GTK_WIDGET(window->view.get()));
    gtk_widget_show(GTK_WIDGET(window->view.get()));

    Window* raw = window.get();
    g_signal_connect(native, "destroy", G_CALLBACK(&Runtime::on_destroy), raw);
    g_signal_connect(window->view.get(), "load-changed", G_CALLBACK(&Runtime::on_load_changed),
                     raw);
    raw->load.visible = record.visible;
    ++open_windows_;
    windows_.push_back(std::move(window));
    tolvar_log_step("window created: %s %s", record.label.c_str(),
                    tolvar_loggable_uri(raw->url.c_str()).c_str());

    // The first window that does not load at once arms the one fallback timer; later ones share
    // it.
    if (loads_at_once(raw->load)) {
        start_load(*raw);
    } else if (fallback_timer_ == 0) {
        fallback_timer_ = g_timeout_add(
            static_cast<guint>(hidden_load_fallback.count()),
            [](gpointer self) {
                auto* runtime = static_cast<Runtime*>(self);
                // Cleared first so start_hidden_loads does not remove the source that is running;
                // G_SOURCE_REMOVE ends it.
                runtime->fallback_timer_ = 0;
                runtime->start_hidden_loads();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    // A hidden window exists all the same (its page loads and paints in the background); only
    // mapping waits for a show request.
    gtk_widget_realize(GTK_WIDGET(native));
    if (record.visible)
        gtk_widget_show(GTK_WIDGET(native));
}

void Runtime::start_load(Window& window) {
    // Repeat calls, and calls for a closed window whose view is gone, do nothing.
    if (window.loading || !window.view)
        return;
    window.loading = true;
    tolvar_log_step("load started: %s", window.state->label.c_str());
    webkit_web_view_load_uri(window.view.get(), window.url.c_str());
}

void Runtime::start_hidden_loads() {
    if (fallback_timer_ != 0) {
        g_source_remove(fallback_timer_);
        fallback_timer_ = 0;
    }
    for (const auto& window : windows_)
        start_load(*window);
}

void Runtime::start_hidden_loads_if_due() {
    std::vector<WindowLoadState> states;
    for (const auto& window : windows_)
        states.push_back(window->load);
    if (hidden_windows_may_load(states))
        start_hidden_loads();
}

void Runtime::on_destroy(GtkWidget*, Window* window) {
    Runtime& self = window->runtime;
    window->state->closed.store(true, std::memory_order_release);
    window->state->window = nullptr;
    window->load.gone = true;
    window->view.reset();
    tolvar_log_step("window closed: %s", window->state->label.c_str());
    self.start_hidden_loads_if_due();
    // The shell's default: the program ends when its last window is gone.
    if (--self.open_windows_ == 0 && gtk_main_level() > 0)
        gtk_main_quit();
}

void Runtime::on_load_changed(WebKitWebView* view, int event, Window* window) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    const char* label = window->state->label.c_str();
    tolvar_log_step("load finished: %s %s", label,
                    tolvar_loggable_uri(webkit_web_view_get_uri(view)).c_str());
    // Paint is watched once per window and only while its view is mapped.
    if (window->watching_paint || !gtk_widget_get_mapped(GTK_WIDGET(view)))
        return;
    window->watching_paint = true;
    // The first frame the window paints once its page has loaded.
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window->state->window))) {
        window->frame_handler =
            g_signal_connect(clock, "after-paint", G_CALLBACK(&Runtime::on_after_paint), window);
        gtk_widget_queue_draw(GTK_WIDGET(window->state->window));
    }
}

void Runtime::on_after_paint(GdkFrameClock* clock, Window* window) {
    tolvar_log_step("first frame: %s", window->state->label.c_str());
    // Disconnecting here makes this handler run for a single frame.
    g_signal_handler_disconnect(clock, window->frame_handler);
    window->frame_handler = 0;
    window->load.painted = true;
    window->runtime.start_hidden_loads_if_due();
}

} // namespace tolvar::shell
