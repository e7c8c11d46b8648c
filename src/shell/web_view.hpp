#pragma once

#include "shell/gobject_ptr.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/window_record.hpp"
#include "site/table.hpp"

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tolvar::shell {

// The WebKit side of the shell. The web context every window shares: the pages' storage under the
// program's identifier, apart from other WebKit programs, and the local scheme answering the
// embedded site.
class WebContext {
  public:
    WebContext(const std::string& identifier, const site::Table* site,
               std::string_view policy_text);
    WebKitWebContext* get() const { return context_.get(); }

  private:
    GObjectPtr<WebKitWebContext> context_;
};

// A view for one window record on `context`, with the page channel's content manager; its top
// frame follows `navigation` (what it may not show goes to the desktop's browser or nowhere). Load
// failures are logged under the record's label; a failure to reach the network shows the record's
// offline page, if it has one, and any other is left to WebKit's error page.
GObjectPtr<WebKitWebView> create_web_view(const WebContext& context,
                                          WebKitUserContentManager* content,
                                          const WindowRecord& record, NavigationPolicy navigation);

// Hands `url` to the desktop's default browser.
void open_in_desktop_browser(const std::string& url);

} // namespace tolvar::shell
