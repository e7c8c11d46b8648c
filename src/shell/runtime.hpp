#pragma once

#include "shell/app_config.hpp"
#include "shell/page_channel.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin.hpp"
#include "shell/window_handle.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkFrameClock GdkFrameClock;

namespace tolvar::shell {

// The running shell on the event-loop thread: the web context, the windows and their channels.
class Runtime {
  public:
    Runtime(AppConfig config, std::vector<std::unique_ptr<Plugin>> plugins);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void create_windows();
    std::optional<WindowHandle> find_window(std::string_view label) const;

  private:
    struct Window {
        std::shared_ptr<WindowState> state;
        std::unique_ptr<PageChannel> channel;
        WebKitWebView* view = nullptr;
        bool first_frame_logged = false;
        unsigned long frame_handler = 0;
        std::string url;
        bool loading = false; // its page load has been started
        bool painted = false; // it has painted its first loaded page
    };

    void create_window(const WindowRecord& record);
    std::string url_of(const WindowUrl& url) const;
    static void on_destroy(void* widget, void* window);
    static void on_after_paint(GdkFrameClock* clock, void* window);
    void start_load(Window& window);
    void start_deferred_loads();
    // Whether every visible window has painted its first page (or is gone).
    bool visible_windows_painted() const;
    static void on_load_changed(WebKitWebView* view, int event, void* window);

    AppConfig config_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    AccessControl access_;
    WebKitWebContext* context_ = nullptr;
    std::vector<std::unique_ptr<Window>> windows_;
    int open_windows_ = 0;
    unsigned deferred_timer_ = 0;
};

} // namespace tolvar::shell
