#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::shell {

// Full command names are "plugin:" + group + "|" + command, for the built-in groups as for plugins.
std::string command_name(std::string_view group, std::string_view command);

// A named permission of a group: the commands it allows and the commands it denies.
struct Permission {
    std::string identifier; // e.g. "allow-notify"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionGroup {
    std::string name; // e.g. "notification", "window"
    std::vector<Permission> permissions;
    std::vector<std::string> default_set; // identifiers granted by "<group>:default"
};

// Names what could be granted; granting happens only through capabilities.
class PermissionCatalogue {
  public:
    void add(PermissionGroup group);
    const PermissionGroup* find(std::string_view group) const;
    const std::vector<PermissionGroup>& groups() const { return groups_; }

  private:
    std::vector<PermissionGroup> groups_;
};

// A group with one "allow-<command>" and one "deny-<command>" permission per command (underscores
// written as dashes); `defaults` names the commands its default set allows.
PermissionGroup command_group(std::string name, const std::vector<std::string_view>& commands,
                              const std::vector<std::string_view>& defaults);

// The catalogue of the shell's built-in command groups (window, webview, event, ...).
PermissionCatalogue builtin_permission_catalogue();

// Grants permissions ("<group>:<identifier>" or "<group>:default") to the pages of matching
// windows and origins. A window pattern is a label glob; an origin pattern is "local" for the
// local origin of the embedded site or a glob over origins such as "https://*.example".
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> origins;
    std::vector<std::string> permissions;
};

// Decides whether a page may run a command. Denials win over grants; anything not granted is
// refused.
class AccessControl {
  public:
    AccessControl(const PermissionCatalogue& catalogue,
                  const std::vector<Capability>& capabilities);

    bool allows(std::string_view command, std::string_view window_label,
                std::string_view page_origin) const;

  private:
    struct Resolved {
        std::vector<std::string> windows;
        std::vector<std::string> origins;
        std::set<std::string, std::less<>> allowed;
        std::set<std::string, std::less<>> denied;
    };
    static bool origin_matches(const std::vector<std::string>& patterns, std::string_view origin);

    std::vector<Resolved> resolved_;
};

// Refusal text the page's pending call is rejected with.
std::string not_allowed_message(std::string_view command);

} // namespace tolvar::shell
