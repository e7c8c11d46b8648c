#include "plugins/updater/updater_plugin.hpp"

namespace tolvar::plugins {

shell::PermissionGroup UpdaterPlugin::permissions() const {
    return shell::command_group("updater", {"check", "download", "install", "download_and_install"},
                                {"check", "download", "install", "download_and_install"});
}

} // namespace tolvar::plugins
