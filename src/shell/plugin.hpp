#pragma once

#include "shell/permissions.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace tolvar::shell {

// Who is calling: the window's label and the origin of the page it shows.
struct CallerContext {
    std::string window_label;
    std::string origin;
};

struct CommandError {
    std::string message;
};

using CommandResult = std::variant<nlohmann::json, CommandError>;
// Called once on the event-loop thread with the command's answer.
using CommandReply = std::function<void(CommandResult)>;

// A shell plugin: a name, the page script it puts into every page, the permissions it can be
// granted, and its commands. All members are called on the event-loop thread.
class Plugin {
  public:
    virtual ~Plugin() = default;

    virtual std::string_view name() const = 0;
    // Injected at document start into the top frame of every page of every window.
    virtual std::string page_script() const { return {}; }
    virtual PermissionGroup permissions() const {
        return PermissionGroup{std::string(name()), {}, {}};
    }
    virtual bool has_command(std::string_view command) const = 0;
    virtual void invoke(std::string_view command, const nlohmann::json& args,
                        const CallerContext& caller, CommandReply reply) = 0;
};

} // namespace tolvar::shell
