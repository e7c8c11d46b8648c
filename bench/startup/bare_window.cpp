// The baseline for start-up and memory: one GTK window with one WebKit view showing the splash
// page's bytes, and nothing else. Logs the same steps as the program, in the same form.
#include "tolvar_public_site.hpp"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

// Gives the same output shape as the program's tolvar_log_step: debug level in the "tolvar-chat"
// domain, stamped with monotonic seconds. The baseline's lines therefore line up with the
// program's, and both stay silent unless G_MESSAGES_DEBUG names that domain.
#define step(format, ...)                                                                          \
    g_log("tolvar-chat", G_LOG_LEVEL_DEBUG, "t=%.6f " format,                                      \
          static_cast<double>(g_get_monotonic_time()) / 1e6 __VA_OPT__(, ) __VA_ARGS__)

namespace {

std::string splash_page() {
    const auto* asset = tolvar::public_site::table().find("/desktop/splash.html");
    if (asset == nullptr)
        return "<!DOCTYPE html><title>missing</title>";
    // Sized to the uncompressed length the table records. The decoder writes into this buffer and
    // reports in `size` how many bytes it produced, which the resize then keeps.
    std::string page(asset->raw_size, '\0');
    size_t size = page.size();
    BrotliDecoderDecompress(asset->size, asset->data, &size,
                            reinterpret_cast<uint8_t*>(page.data()));
    page.resize(size);
    return page;
}

// Global so that the one-shot paint callback can disconnect itself after logging the first frame.
gulong frame_handler = 0;

void on_after_paint(GdkFrameClock* clock, gpointer) {
    step("first frame: splash");
    g_signal_handler_disconnect(clock, frame_handler);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    step("load finished: splash %s", webkit_web_view_get_uri(view));
    // Queuing a draw makes a paint follow the finished load, so after-paint fires even if nothing
    // else redraws. If the window has no frame clock, no first-frame line is logged.
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window))) {
        frame_handler = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
        gtk_widget_queue_draw(GTK_WIDGET(window));
    }
}

} // namespace

int main(int argc, char** argv) {
    step("run: start");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tolvar Dize");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    const std::string page = splash_page();
    // The page goes in as a string with "about:blank" as its base, so the baseline registers and
    // uses no scheme handler.
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
    gtk_widget_show_all(window);
    step("window created: splash");
    gtk_main();
    return 0;
}
