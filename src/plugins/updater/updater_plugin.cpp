#include "plugins/updater/updater_plugin.hpp"

#include <algorithm>

namespace tolvar::plugins {

shell::PermissionGroup UpdaterPlugin::permissions() const {
    shell::PermissionGroup group{"updater", {}, {}};
    for (const std::string command : {"check", "download", "install", "download_and_install"}) {
        std::string id = command;
        std::replace(id.begin(), id.end(), '_', '-');
        const std::string full = shell::command_name("updater", command);
        group.permissions.push_back({"allow-" + id, {full}, {}});
        group.permissions.push_back({"deny-" + id, {}, {full}});
        group.default_set.push_back("allow-" + id);
    }
    return group;
}

} // namespace tolvar::plugins
