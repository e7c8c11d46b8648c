/*
 * Injects a page script that swaps window.Notification for a class routed through the shell's
 * channel, and answers that script's three commands on the host side. Permission queries always
 * come back granted. notify turns the page's options into a DesktopNotification and replies once
 * the desktop service has answered. The script's choice of sound name depends on a host flag
 * substituted into it at construction.
 */
#include "plugins/notification/notification_plugin.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace tolvar::plugins {
namespace {

// This single list backs both the permission group and has_command, so a name added here is both
// granted and accepted.
constexpr std::array<std::string_view, 3> commands = {"notify", "request_permission",
                                                      "is_permission_granted"};

// Replaces the page's notification interface. Kept private to the page: only window.Notification
// changes. The prompt answers of the permission query count as "default".
constexpr std::string_view page_script_source = R"JS((function () {
  'use strict';
  var hostIsWindows = @HOST_IS_WINDOWS@;
  var channel = window.__TOLVAR_CHANNEL__;
  if (!channel) return;

  function invoke(command, args) {
    return channel.invoke('plugin:notification|' + command, args || {});
  }

  var permission = 'default';
  function fromAnswer(answer) {
    if (answer === true || answer === 'granted') return 'granted';
    if (answer === false || answer === 'denied') return 'denied';
    return 'default';
  }

  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) {
        throw new TypeError("Failed to construct 'Notification': 1 argument required.");
      }
      options = options || {};
      this.title = String(title);
      this.body = options.body === undefined ? '' : String(options.body);
      this.icon = options.icon === undefined ? '' : String(options.icon);
      this.tag = options.tag === undefined ? '' : String(options.tag);
      this.data = options.data === undefined ? null : options.data;
      this.silent = !!options.silent;
      this.onclick = this.onshow = this.onerror = this.onclose = null;
      var sound = options.silent ? undefined : (hostIsWindows ? 'Default' : 'message-new-instant');
      var self = this;
      invoke('notify', { options: { title: this.title, body: this.body, icon: this.icon,
                                    tag: this.tag, sound: sound } })
        .then(function () { self._fire('show'); },
              function (error) { self._fire('error', error.message); });
    }
    _fire(type, message) {
      var event = new Event(type);
      if (message !== undefined) event.message = message;
      var handler = this['on' + type];
      if (typeof handler === 'function') handler.call(this, event);
      this.dispatchEvent(event);
    }
    close() { this._fire('close'); }
    static get permission() { return permission; }
    static get maxActions() { return 0; }
    static requestPermission(callback) {
      return invoke('request_permission').then(function (answer) {
        permission = fromAnswer(answer);
        if (typeof callback === 'function') callback(permission);
        return permission;
      });
    }
  }

  Object.defineProperty(window, 'Notification', {
    value: Notification, writable: true, configurable: true, enumerable: false
  });

  invoke('is_permission_granted').then(function (answer) {
    permission = fromAnswer(answer);
  }, function () { /* refused: the permission stays "default" */ });
})();
)JS";

} // namespace

// Replaces the one placeholder. With host_is_windows false the script reads `var hostIsWindows =
// false;`, so non-silent notifications ask for the 'message-new-instant' sound.
std::string notification_page_script(bool host_is_windows) {
    std::string script(page_script_source);
    constexpr std::string_view placeholder = "@HOST_IS_WINDOWS@";
    script.replace(script.find(placeholder), placeholder.size(),
                   host_is_windows ? "true" : "false");
    return script;
}

// The script text is built once per plugin, from the flag given here.
NotificationPlugin::NotificationPlugin(std::string app_name, bool host_is_windows)
    : notifier_(std::move(app_name)), script_(notification_page_script(host_is_windows)) {}

shell::PermissionGroup NotificationPlugin::permissions() const {
    return shell::command_group("notification", {commands.begin(), commands.end()},
                                {commands.begin(), commands.end()});
}

// A linear search over the three names.
bool NotificationPlugin::has_command(std::string_view command) const {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

void NotificationPlugin::invoke(std::string_view command, const nlohmann::json& args,
                                const shell::CallerContext&, shell::CommandReply reply) {
    // Both permission commands answer yes without asking anyone: true for the query and "granted"
    // for the request. The page script maps both to 'granted'.
    if (command == "is_permission_granted") {
        reply(nlohmann::json(true));
    } else if (command == "request_permission") {
        reply(nlohmann::json("granted"));
    } else if (command == "notify") {
        // Absent options give an empty object, and text() turns any missing or non-string field
        // into an empty string. A page sending only a title still gets a notification, with empty
        // body and icon.
        const nlohmann::json options = args.value("options", nlohmann::json::object());
        auto text = [&](const char* key) {
            const auto it = options.find(key);
            return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        DesktopNotification notification{text("title"), text("body"), text("icon"), std::nullopt};
        // An empty sound means none. Silent page notifications send no sound field, so they carry
        // no sound-name hint.
        if (const std::string sound = text("sound"); !sound.empty())
            notification.sound_name = sound;
        // The notifier's callback may be copied; the reply it answers stays one.
        auto shared = std::make_shared<shell::CommandReply>(std::move(reply));
        // Success replies null rather than the id. Failure replies a CommandError carrying the
        // bus's error text.
        notifier_.notify(notification, [shared](std::optional<unsigned> id, std::string error) {
            if (id)
                (*shared)(nlohmann::json(nullptr));
            else
                (*shared)(shell::CommandError{std::move(error)});
        });
    } else {
        // Unknown commands get an error naming the full command, e.g. "command
        // plugin:notification|close not found".
        reply(shell::CommandError{"command plugin:notification|" + std::string(command) +
                                  " not found"});
    }
}

} // namespace tolvar::plugins
