/*
 * Builds the permission catalogue and turns capabilities into decisions. command_group gives every
 * command of a group an "allow-" and a "deny-" permission over its full command name, plus a
 * default set of identifiers. AccessControl resolves each capability's "<group>:<identifier>"
 * references against the catalogue once, at construction, into sets of allowed and denied full
 * names. allows() then only matches window and origin patterns and looks the name up in those
 * sets.
 */
#include "shell/permissions.hpp"

#include "shell/glob.hpp"
#include "site/origin.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace tolvar::shell {

// command_name("window", "set_title") gives "plugin:window|set_title", the form dispatch splits on
// its "|".
std::string command_name(std::string_view group, std::string_view command) {
    std::string name = "plugin:";
    name.append(group).append("|").append(command);
    return name;
}

void PermissionCatalogue::add(PermissionGroup group) {
    groups_.push_back(std::move(group));
}

// add keeps duplicates, so when names repeat the group added first is found; the runtime adds
// built-in groups before plugin groups.
const PermissionGroup* PermissionCatalogue::find(std::string_view group) const {
    const auto it = std::find_if(groups_.begin(), groups_.end(),
                                 [&](const PermissionGroup& g) { return g.name == group; });
    return it == groups_.end() ? nullptr : &*it;
}

namespace {

// "set_title" becomes "set-title", as used in identifiers.
std::string dashed(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

} // namespace

PermissionGroup command_group(std::string name, const std::vector<std::string_view>& commands,
                              const std::vector<std::string_view>& defaults) {
    PermissionGroup group{std::move(name), {}, {}};
    for (const auto command : commands) {
        const std::string full = command_name(group.name, command);
        // For "set_title" in "window": "allow-set-title" allows "plugin:window|set_title", and
        // "deny-set-title" denies it.
        group.permissions.push_back({"allow-" + dashed(command), {full}, {}});
        group.permissions.push_back({"deny-" + dashed(command), {}, {full}});
    }
    // A default names a real permission only if the same command is also in commands.
    for (const auto command : defaults)
        group.default_set.push_back("allow-" + dashed(command));
    return group;
}

// The default sets hold the commands that only read state.
PermissionCatalogue builtin_permission_catalogue() {
    PermissionCatalogue catalogue;
    catalogue.add(command_group(
        "window",
        {"show",           "hide",         "close",          "destroy",       "set_focus",
         "set_title",      "set_size",     "set_position",   "center",        "maximize",
         "minimize",       "unmaximize",   "set_fullscreen", "set_resizable", "set_decorations",
         "start_dragging", "title",        "inner_size",     "outer_size",    "is_visible",
         "is_focused",     "is_maximized", "scale_factor"},
        {"title", "inner_size", "outer_size", "is_visible", "is_focused", "is_maximized",
         "scale_factor"}));
    catalogue.add(command_group("webview",
                                {"create_webview", "create_webview_window", "webview_close",
                                 "set_webview_size", "set_webview_position", "set_webview_focus",
                                 "set_webview_zoom", "print", "get_all_webviews"},
                                {"get_all_webviews"}));
    catalogue.add(command_group("event", {"listen", "unlisten", "emit", "emit_to"},
                                {"listen", "unlisten", "emit", "emit_to"}));
    catalogue.add(command_group("path",
                                {"resolve_directory", "resolve", "normalize", "join", "dirname",
                                 "extname", "basename", "is_absolute"},
                                {"resolve_directory", "resolve", "normalize", "join", "dirname",
                                 "extname", "basename", "is_absolute"}));
    catalogue.add(command_group("image", {"new", "from_bytes", "from_path", "rgba", "size"},
                                {"new", "from_bytes", "from_path", "rgba", "size"}));
    catalogue.add(command_group("resources", {"close"}, {"close"}));
    catalogue.add(command_group("menu",
                                {"new", "append", "remove", "popup", "set_as_app_menu",
                                 "set_as_window_menu", "set_text", "set_enabled"},
                                {}));
    catalogue.add(
        command_group("tray", {"new", "set_icon", "set_menu", "set_tooltip", "set_visible"}, {}));
    catalogue.add(command_group("app", {"version", "name", "identifier", "app_show", "app_hide"},
                                {"version", "name", "identifier"}));
    return catalogue;
}

AccessControl::AccessControl(const PermissionCatalogue& catalogue,
                             const std::vector<Capability>& capabilities) {
    for (const auto& capability : capabilities) {
        Resolved resolved{capability.windows, capability.origins, {}, {}};
        for (const auto& reference : capability.permissions) {
            // A reference without a colon, or one naming no known group, grants nothing and is
            // skipped.
            const auto colon = reference.find(':');
            if (colon == std::string::npos)
                continue;
            const auto* group = catalogue.find(std::string_view(reference).substr(0, colon));
            if (group == nullptr)
                continue;
            const std::string_view id = std::string_view(reference).substr(colon + 1);
            std::vector<std::string_view> ids;
            // "window:default" expands to the default set; any other id, such as "allow-close", is
            // used as it stands and grants nothing if no permission has it.
            if (id == "default")
                ids.assign(group->default_set.begin(), group->default_set.end());
            else
                ids.push_back(id);
            for (const auto wanted : ids) {
                for (const auto& permission : group->permissions) {
                    if (permission.identifier != wanted)
                        continue;
                    // The names are copied into the capability's own sets, so the catalogue need
                    // not outlive the AccessControl; the runtime passes a temporary one.
                    resolved.allowed.insert(permission.allow.begin(), permission.allow.end());
                    resolved.denied.insert(permission.deny.begin(), permission.deny.end());
                }
            }
        }
        resolved_.push_back(std::move(resolved));
    }
}

bool AccessControl::origin_matches(const std::vector<std::string>& patterns,
                                   std::string_view origin) {
    // An empty pattern list matches nothing, so such a capability never applies.
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        // "local" is a keyword compared exactly with site::local_origin, not a glob.
        if (pattern == "local")
            return origin == site::local_origin;
        return glob_match(pattern, origin);
    });
}

// Every matching capability is checked. If capability A on "main" allows plugin:window|close and
// capability B on "*" denies it, main is refused whatever their order. With no capabilities,
// everything is refused.
bool AccessControl::allows(std::string_view command, std::string_view window_label,
                           std::string_view page_origin) const {
    bool granted = false;
    for (const auto& capability : resolved_) {
        const bool window_matches = std::any_of(
            capability.windows.begin(), capability.windows.end(),
            [&](const std::string& pattern) { return glob_match(pattern, window_label); });
        if (!window_matches || !origin_matches(capability.origins, page_origin))
            continue;
        if (capability.denied.contains(command))
            return false;
        granted = granted || capability.allowed.contains(command);
    }
    return granted;
}

std::string not_allowed_message(std::string_view command) {
    std::string message = "Command ";
    // For "plugin:window|close": "Command plugin:window|close not allowed by ACL".
    message.append(command).append(" not allowed by ACL");
    return message;
}

} // namespace tolvar::shell
