#pragma once

#include "shell/app_config.hpp"
#include "shell/plugin.hpp"
#include "shell/status.hpp"
#include "shell/window_handle.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvar::shell {

class Runtime;

// What the setup hook gets: access to the windows the shell has created.
class App {
  public:
    explicit App(Runtime& runtime) : runtime_(runtime) {}
    // Absent when no webview window has that label (or it is already closed).
    std::optional<WindowHandle> get_webview_window(std::string_view label) const;

  private:
    Runtime& runtime_;
};

using SetupHook = std::function<Status(App&)>;

// Collects plugins and the setup hook, then runs the shell with a configuration record.
class Builder {
  public:
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    // Creates the windows in record order, calls the setup hook, then runs the event loop until
    // the last window is gone. Returns an error if the shell could not start or the hook failed.
    Status run(AppConfig config);

  private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
};

} // namespace tolvar::shell
