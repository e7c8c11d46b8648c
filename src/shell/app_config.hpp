#pragma once

#include "shell/permissions.hpp"
#include "shell/window_record.hpp"
#include "site/table.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolvar::shell {

// Everything the shell is run with; compiled into the program.
struct AppConfig {
    std::string product_name; // the application name the desktop shows
    std::string program_name; // the program's name (and the windows' class)
    std::string version;      // the running version, e.g. "0.9.1"
    std::string identifier;   // where the pages' storage lives, apart from other programs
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
