/*
 * Builds the GTK toplevel for a shell window from its record, without showing it.
 * create_native_window applies title, size hints, position, window-manager hints and background in
 * turn, then connects three handlers: one limits the window-manager functions once the GDK window
 * is realized, and two log mapping and focus under the label. The functions record is allocated
 * per window and freed when its handler is disconnected. The logging handlers keep a pointer to
 * the caller's WindowState, so that state must outlive the window.
 */
#include "shell/native_window.hpp"

#include "common/log.hpp"
#include "shell/gobject_ptr.hpp"

#include <gtk/gtk.h>

namespace tolvar::shell {
namespace {

int px(double logical) {
    return static_cast<int>(logical + 0.5);
}

// Window-manager functions follow the record's maximizable/minimizable/closable/resizable keys;
// GTK 3 has no per-button switches, so they are set on the GDK window once it exists.
struct WmFunctions {
    bool resizable, maximizable, minimizable, closable;
};

void apply_wm_functions(GtkWidget* widget, const WmFunctions* fn) {
    // With every function allowed the window manager's defaults stay; otherwise only the allowed
    // ones are listed, so resizable but not maximizable gives MOVE, RESIZE, MINIMIZE and CLOSE.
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

// Returning FALSE lets other map-event handlers run as well.
gboolean log_mapped(GtkWidget*, GdkEvent*, const WindowState* state) {
    tolvar_log_step("window shown: %s", state->label.c_str());
    return FALSE;
}

void log_active(GtkWindow* window, GParamSpec*, const WindowState* state) {
    // Becoming active is logged only for a window that is visible.
    if (gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
        tolvar_log_step("window focused: %s", state->label.c_str());
}

void set_size_hints(GtkWindow* window, const WindowRecord& record) {
    gtk_window_set_default_size(window, px(record.width), px(record.height));
    GdkGeometry geometry{};
    int hints = 0;
    // A minimum given in one direction only leaves the other at 0, so min_width 400 alone gives a
    // 400 by 0 minimum.
    if (record.min_width || record.min_height) {
        geometry.min_width = px(record.min_width.value_or(0));
        geometry.min_height = px(record.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (record.max_width || record.max_height) {
        // An unset maximum becomes G_MAXSHORT, so max_height 600 alone caps only the height.
        geometry.max_width = record.max_width ? px(*record.max_width) : G_MAXSHORT;
        geometry.max_height = record.max_height ? px(*record.max_height) : G_MAXSHORT;
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0)
        gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(hints));
    // Centering takes precedence over an explicit position, and a position is applied only when
    // both x and y are set.
    if (record.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    else if (record.x && record.y)
        gtk_window_move(window, px(*record.x), px(*record.y));
}

} // namespace

GtkWindow* create_native_window(const WindowRecord& record, const WindowState& state,
                                GtkWindow* parent) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    // The label doubles as the X window role, so tools can tell the windows apart.
    gtk_window_set_role(window, record.label.c_str());
    gtk_window_set_title(window, record.title.c_str());
    set_size_hints(window, record);

    gtk_window_set_resizable(window, record.resizable);
    gtk_window_set_decorated(window, record.decorations);
    gtk_window_set_deletable(window, record.closable);
    gtk_window_set_accept_focus(window, record.focusable);
    // A window that cannot take focus is not focused on map, whatever the focus key says.
    gtk_window_set_focus_on_map(window, record.focus && record.focusable);
    gtk_window_set_keep_above(window, record.always_on_top);
    gtk_window_set_keep_below(window, record.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, record.skip_taskbar);
    // skip_taskbar also hides the window from pagers.
    gtk_window_set_skip_pager_hint(window, record.skip_taskbar);
    if (record.visible_on_all_workspaces)
        gtk_window_stick(window);
    if (record.fullscreen)
        gtk_window_fullscreen(window);
    if (record.maximized)
        gtk_window_maximize(window);
    if (record.transparent) {
        // Without an RGBA visual on the screen the default visual stays, but the window is still
        // made app-paintable.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
    } else if (GdkRGBA colour; record.background_color &&
                               gdk_rgba_parse(&colour, record.background_color->c_str())) {
        // Until the page's first frame the window's own background shows.
        auto css = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
        // The colour text goes into the rule as written, only after gdk_rgba_parse has accepted
        // it; a rejected value leaves GTK's default background.
        const std::string rule = "window { background-color: " + *record.background_color + "; }";
        // If the rule fails to load no provider is added; the local GObjectPtr releases its
        // reference either way, while an added provider is kept alive by the style context.
        if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                           GTK_STYLE_PROVIDER(css.get()),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    if (parent != nullptr)
        gtk_window_set_transient_for(window, parent);

    // realize is the first point at which gtk_widget_get_window returns the GDK window that
    // gdk_window_set_functions needs.
    g_signal_connect_data(
        widget, "realize", G_CALLBACK(apply_wm_functions),
        new WmFunctions{record.resizable, record.maximizable, record.minimizable, record.closable},
        [](gpointer data, GClosure*) { delete static_cast<WmFunctions*>(data); },
        G_CONNECT_DEFAULT);
    // The cast only fits the gpointer parameter; the handlers take the state as a const pointer
    // and only read its label.
    g_signal_connect(widget, "map-event", G_CALLBACK(log_mapped), const_cast<WindowState*>(&state));
    g_signal_connect(widget, "notify::is-active", G_CALLBACK(log_active),
                     const_cast<WindowState*>(&state));
    return window;
}

} // namespace tolvar::shell
