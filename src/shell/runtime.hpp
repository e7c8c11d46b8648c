#pragma once

#include "shell/app_config.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/load_policy.hpp"
#include "shell/page_channel.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin.hpp"
#include "shell/web_view.hpp"
#include "shell/window_handle.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkFrameClock GdkFrameClock;

namespace tolvar::shell {

// The running shell on the event-loop thread: the web context, the windows and their channels.
// It lives as long as the event loop runs; windows (and what their pages can reach) go before the
// plugins and the access rules they use.
class Runtime {
  public:
    Runtime(AppConfig config, std::vector<std::unique_ptr<Plugin>> plugins);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    void create_windows();
    std::optional<WindowHandle> find_window(std::string_view label) const;
    // Presents the window the user sees: the last shown one in record order (the main window
    // once the splash has handed off to it). Hidden windows stay hidden.
    void bring_to_front();
    // Runs the event loop until the last window is gone.
    void run_event_loop();

  private:
    struct Window {
        Runtime& runtime;
        std::shared_ptr<WindowState> state;
        std::unique_ptr<PageChannel> channel;
        GObjectPtr<WebKitWebView> view;
        std::string url;
        WindowLoadState load;
        bool loading = false; // its page load has been started
        bool watching_paint = false;
        unsigned long frame_handler = 0;
    };

    void create_window(const WindowRecord& record);
    void start_load(Window& window);
    void start_hidden_loads();
    void start_hidden_loads_if_due();
    static void on_destroy(GtkWidget*, Window* window);
    static void on_load_changed(WebKitWebView* view, int event, Window* window);
    static void on_after_paint(GdkFrameClock* clock, Window* window);

    AppConfig config_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    AccessControl access_;
    WebContext context_;
    std::vector<std::unique_ptr<Window>> windows_;
    int open_windows_ = 0;
    unsigned fallback_timer_ = 0;
};

} // namespace tolvar::shell
