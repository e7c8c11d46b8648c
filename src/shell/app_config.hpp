#pragma once

#include "shell/permissions.hpp"
#include "shell/window_record.hpp"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace tolvar::shell {

struct PackageInfo {
    std::string name;
    std::string version;
    std::string description;
    std::vector<std::string> authors;
};

// Registers the local scheme (the embedded site and its policy) on the web context of the windows.
using LocalSchemeInstaller = std::function<void(WebKitWebContext*)>;

// Everything the shell is run with; compiled into the program.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::string content_security_policy;
    std::string local_scheme; // e.g. "tolvar"
    LocalSchemeInstaller install_local_scheme;
    std::map<std::string, nlohmann::json> plugins; // plugin configuration sections by name
    std::vector<WindowRecord> windows;
    std::vector<Capability> capabilities;

    std::string local_origin() const { return local_scheme + "://localhost"; }
};

} // namespace tolvar::shell
