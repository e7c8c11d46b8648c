#pragma once

#include "plugins/notification/desktop_notifier.hpp"
#include "shell/plugin.hpp"

namespace tolvar::plugins {

// Routes the page's notification interface to the desktop notification service. The page script
// replaces window.Notification; its calls reach the commands below only where a capability grants
// them.
class NotificationPlugin final : public shell::Plugin {
  public:
    // `host_is_windows` is the page script's switch for the host platform.
    NotificationPlugin(std::string app_name, bool host_is_windows);

    std::string_view name() const override { return "notification"; }
    std::string page_script() const override { return script_; }
    shell::PermissionGroup permissions() const override;
    bool has_command(std::string_view command) const override;
    void invoke(std::string_view command, const nlohmann::json& args,
                const shell::CallerContext& caller, shell::CommandReply reply) override;

  private:
    DesktopNotifier notifier_;
    std::string script_;
};

// The page script with its platform switch filled in.
std::string notification_page_script(bool host_is_windows);

} // namespace tolvar::plugins
