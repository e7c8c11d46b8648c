#pragma once

#include "shell/permissions.hpp"
#include "shell/plugin.hpp"

#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace tolvar::shell {

// Name of the script message handler pages post their commands to:
// window.webkit.messageHandlers.tolvar.postMessage({cmd, args}) answers a promise.
inline constexpr const char* page_channel_name = "tolvar";

// Page-to-shell calls of one webview. Every call passes the permission check on command name,
// window label and page origin before the command is looked up.
class PageChannel {
  public:
    PageChannel(std::string window_label, const AccessControl& access,
                const std::vector<std::unique_ptr<Plugin>>& plugins);

    // Registers the message handler on the webview's own content manager.
    void attach(WebKitUserContentManager* manager, WebKitWebView* view);

  private:
    static int on_message(WebKitUserContentManager*, void* value, void* reply, void* self);
    void dispatch(const std::string& command, const nlohmann::json& args,
                  const CallerContext& caller, CommandReply reply);

    std::string window_label_;
    const AccessControl& access_;
    const std::vector<std::unique_ptr<Plugin>>& plugins_;
    WebKitWebView* view_ = nullptr;
};

} // namespace tolvar::shell
