#pragma once

#include "shell/command_reply.hpp"
#include "shell/permissions.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvar::shell {

// Who is calling: the window's label and the origin of the frame that sent the call.
struct CallerContext {
    std::string window_label;
    std::string origin;
};

// A shell plugin: a name, the page script it puts into every page, the permissions it can be
// granted, and its commands. All members are called on the event-loop thread.
class Plugin {
  public:
    virtual ~Plugin() = default;

    virtual std::string_view name() const = 0;
    // Injected at document start into the top frame of every page of every window; it reaches the
    // shell through window.__TOLVAR_CHANNEL__.invoke(command, args).
    virtual std::string page_script() const { return {}; }
    virtual PermissionGroup permissions() const {
        return PermissionGroup{std::string(name()), {}, {}};
    }
    virtual bool has_command(std::string_view command) const = 0;
    // Answers through `reply`, now or later; a reply dropped unanswered answers with an error.
    virtual void invoke(std::string_view command, const nlohmann::json& args,
                        const CallerContext& caller, CommandReply reply) = 0;
};

} // namespace tolvar::shell
