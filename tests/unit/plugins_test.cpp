/*
 * Checks the notification and updater plugins against the shell's permission machinery, and the
 * mapping of portal colour-scheme numbers. Each plugin's permissions are added to a
 * PermissionCatalogue, and an AccessControl built over that catalogue and a list of grants
 * decides, per full command name, window and origin, whether a call is allowed.
 */
#include "plugins/notification/notification_plugin.hpp"
#include "plugins/updater/updater_plugin.hpp"
#include "shell/desktop_appearance.hpp"

#include <gtest/gtest.h>

using namespace tolvar;

// notification_page_script fills the @HOST_IS_WINDOWS@ placeholder with a JavaScript boolean; the
// false case also proves that no copy of the placeholder is left in the script.
TEST(NotificationPlugin, PageScriptCarriesTheHostSwitch) {
    const std::string linux_script = plugins::notification_page_script(false);
    EXPECT_NE(linux_script.find("var hostIsWindows = false;"), std::string::npos);
    EXPECT_EQ(linux_script.find("@HOST_IS_WINDOWS@"), std::string::npos);
    EXPECT_NE(plugins::notification_page_script(true).find("var hostIsWindows = true;"),
              std::string::npos);
}

TEST(NotificationPlugin, OffersItsThreeCommandsAndPermissions) {
    plugins::NotificationPlugin plugin("Tolvar Dize", false);
    for (const char* command : {"notify", "request_permission", "is_permission_granted"})
        EXPECT_TRUE(plugin.has_command(command)) << command;
    // A name outside the plugin's three commands is refused even though the plugin itself exists.
    EXPECT_FALSE(plugin.has_command("show"));

    // With its default permission granted, exactly its own three commands are allowed.
    shell::PermissionCatalogue catalogue;
    catalogue.add(plugin.permissions());
    const shell::AccessControl acl(catalogue, {{"n", {"main"}, {"*"}, {"notification:default"}}});
    EXPECT_TRUE(acl.allows("plugin:notification|notify", "main", "https://x.example"));
    EXPECT_TRUE(acl.allows("plugin:notification|request_permission", "main", "https://x.example"));
    EXPECT_TRUE(
        acl.allows("plugin:notification|is_permission_granted", "main", "https://x.example"));
    // Only notification permissions were added to this catalogue, so an updater command has
    // nothing that could allow it.
    EXPECT_FALSE(acl.allows("plugin:updater|check", "main", "https://x.example"));
}

TEST(UpdaterPlugin, OffersItsFourCommandsOnlyWhereGranted) {
    // The configuration JSON is kept as given and returned by config(), as the next checks show.
    plugins::UpdaterPlugin plugin(nlohmann::json{{"active", true}}, "0.9.1");
    EXPECT_EQ(plugin.name(), "updater");
    EXPECT_EQ(plugin.config()["active"], true);
    shell::PermissionCatalogue catalogue;
    catalogue.add(plugin.permissions());
    // The program's configuration grants nothing; a grant of the default set would allow them.
    const shell::AccessControl none(catalogue, {});
    const shell::AccessControl granted(catalogue, {{"u", {"main"}, {"*"}, {"updater:default"}}});
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
        EXPECT_TRUE(plugin.has_command(command)) << command;
        // command_name builds the full name that allows() matches, of the same form as the
        // plugin:updater|check text passed to not_allowed_message below.
        const std::string full = shell::command_name("updater", command);
        for (const char* window : {"main", "splash"})
            EXPECT_FALSE(none.allows(full, window, "https://x.example")) << full;
        EXPECT_TRUE(granted.allows(full, "main", "https://x.example")) << full;
    }
    EXPECT_EQ(shell::not_allowed_message("plugin:updater|check"),
              "Command plugin:updater|check not allowed by ACL");
    // restart is not among the updater's commands, so has_command refuses it even though the four
    // others exist.
    EXPECT_FALSE(plugin.has_command("restart"));
}

TEST(DesktopAppearance, PortalValues) {
    // Portal values 0, 1 and 2 map to the three schemes; any other number, such as 7, falls back
    // to no_preference.
    EXPECT_EQ(shell::color_scheme_from_portal(0), shell::ColorScheme::no_preference);
    EXPECT_EQ(shell::color_scheme_from_portal(1), shell::ColorScheme::prefer_dark);
    EXPECT_EQ(shell::color_scheme_from_portal(2), shell::ColorScheme::prefer_light);
    EXPECT_EQ(shell::color_scheme_from_portal(7), shell::ColorScheme::no_preference);
}
