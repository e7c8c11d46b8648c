#pragma once

#include "shell/permissions.hpp"
#include "shell/window_record.hpp"
#include "site/table.hpp"

#include <map>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolvar::shell {

// Everything the shell is run with; compiled into the program.
struct AppConfig {
    std::string product_name; // the application name the desktop shows
    std::string program_name; // the program's name
    std::string version;      // the running version, e.g. "0.9.1"
    // The application identifier: where the pages' storage lives, apart from other programs; the
    // windows' class (what a desktop file's StartupWMClass names); the name the one instance
    // holds on the session bus.
    std::string identifier;
    bool single_instance = false; // a second launch brings this one forward and ends
    // The windows' icon: PNG images of one picture in several sizes.
    std::vector<std::span<const unsigned char>> icons;
    // The embedded site answered under the local origin, and the policy its pages start from.
    const site::Table* site = nullptr;
    std::string content_security_policy;
    std::map<std::string, nlohmann::json> plugins; // plugin configuration sections by name
    std::vector<WindowRecord> windows;
    // Origins a window may show besides the one it opened on (the service's public tunnel). A
    // link or script that leads elsewhere opens in the desktop's browser instead.
    std::vector<std::string> navigation_origins;
    std::vector<Capability> capabilities;
};

} // namespace tolvar::shell
