#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tolvar::plugins {

struct DesktopNotification {
    std::string title;
    std::string body;
    std::string icon;
    std::optional<std::string> sound_name;
};

// Client of the desktop notification service ("org.freedesktop.Notifications") on the session bus.
class DesktopNotifier {
  public:
    explicit DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

    // Answers on the event-loop thread with the notification's id or an error text.
    using Done = std::function<void(std::optional<unsigned>, std::string error)>;
    void notify(const DesktopNotification& notification, Done done) const;

  private:
    std::string app_name_;
};

} // namespace tolvar::plugins
