#pragma once

#include "shell/command_reply.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin.hpp"

#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace tolvar::shell {

// Page-to-shell calls of one webview. Pages call window.__TOLVAR_CHANNEL__.invoke(cmd, args),
// which answers a promise. The call travels through a script world of the shell's own, which adds
// the address of the frame that sent it, so every call is judged under that frame's origin (not
// the top page's, nor the one a navigation is about to show). Every call passes the permission
// check on command name, window label and origin before the command is looked up.
class PageChannel {
  public:
    PageChannel(std::string window_label, const AccessControl& access,
                const std::vector<std::unique_ptr<Plugin>>& plugins);
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;
    ~PageChannel();

    // The content manager of the channel's webview: the bridge scripts, the plugins' page scripts
    // and the message handler are on it.
    WebKitUserContentManager* content_manager() const { return manager_.get(); }

    // Checks and runs one call; public so the routing can be exercised without a page.
    void dispatch(const std::string& command, const nlohmann::json& args,
                  const CallerContext& caller, CommandReply reply) const;

  private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, PageChannel* self);

    std::string window_label_;
    const AccessControl& access_;
    const std::vector<std::unique_ptr<Plugin>>& plugins_;
    GObjectPtr<WebKitUserContentManager> manager_;
    unsigned long handler_ = 0;
};

} // namespace tolvar::shell
