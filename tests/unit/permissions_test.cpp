#include "shell/glob.hpp"
#include "shell/permissions.hpp"
#include "site/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolvar::shell;

TEST(Origin, OfUrls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tolvar://localhost/desktop/splash.html", "tolvar://localhost"},
        {"http://localhost:8787/", "http://localhost:8787"},
        {"HTTPS://Chat.Example:443/room?x=1#k", "https://chat.example"},
        {"http://user:pw@host:80/a", "http://host"},
        {"https://[::1]:8443/", "https://[::1]:8443"},
        {"https://host#frag", "https://host"},
        {"about:blank", "null"},
        {"data:text/html,<p>", "null"},
        {"", "null"},
        {"file:///etc/passwd", "null"},
    };
    for (const auto& [url, origin] : cases)
        EXPECT_EQ(tolvar::site::origin_of(url), origin) << url;
}

TEST(Origin, GlobMatch) {
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("https://*.example", "https://chat.example"));
    EXPECT_FALSE(glob_match("https://*.example", "https://chat.example.evil"));
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
}

namespace {

PermissionCatalogue catalogue() {
    PermissionCatalogue c = builtin_permission_catalogue();
    c.add({"notification",
           {{"allow-notify", {"plugin:notification|notify"}, {}},
            {"deny-notify", {}, {"plugin:notification|notify"}},
            {"allow-is-permission-granted", {"plugin:notification|is_permission_granted"}, {}}},
           {"allow-notify", "allow-is-permission-granted"}});
    return c;
}

} // namespace

TEST(AccessControl, NothingConfiguredRefusesEverything) {
    const AccessControl acl(catalogue(), {});
    for (const char* command :
         {"plugin:notification|notify", "plugin:notification|request_permission",
          "plugin:notification|is_permission_granted", "plugin:updater|check", "plugin:window|show",
          "plugin:window|set_focus", "plugin:window|close"}) {
        EXPECT_FALSE(acl.allows(command, "splash", "tolvar://localhost")) << command;
        EXPECT_FALSE(acl.allows(command, "main", "http://localhost:8787")) << command;
    }
    EXPECT_EQ(not_allowed_message("plugin:notification|notify"),
              "Command plugin:notification|notify not allowed by ACL");
}

TEST(AccessControl, GrantsMatchCommandWindowAndOrigin) {
    const std::vector<Capability> capabilities = {
        {"remote-main",
         {"main"},
         {"https://*.example"},
         {"notification:default", "window:allow-show"}},
        {"local-splash", {"splash"}, {"local"}, {"notification:allow-is-permission-granted"}},
    };
    const AccessControl acl(catalogue(), capabilities);
    struct Case {
        const char* command;
        const char* window;
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:notification|notify", "main", "https://chat.example", true},
        {"plugin:notification|is_permission_granted", "main", "https://chat.example", true},
        {"plugin:window|show", "main", "https://chat.example", true},
        {"plugin:window|close", "main", "https://chat.example", false},          // not granted
        {"plugin:notification|notify", "main", "https://evil.test", false},      // other origin
        {"plugin:notification|notify", "splash", "https://chat.example", false}, // other window
        {"plugin:notification|notify", "splash", "tolvar://localhost", false},
        {"plugin:notification|is_permission_granted", "splash", "tolvar://localhost", true},
        {"plugin:notification|is_permission_granted", "splash", "tolvar://localhost.evil", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acl.allows(c.command, c.window, c.origin), c.allowed)
            << c.command << " " << c.window << " " << c.origin;
}

TEST(AccessControl, DenyWinsOverGrant) {
    const std::vector<Capability> capabilities = {
        {"grant", {"*"}, {"*"}, {"notification:allow-notify"}},
        {"deny", {"main"}, {"*"}, {"notification:deny-notify"}},
    };
    const AccessControl acl(catalogue(), capabilities);
    EXPECT_FALSE(acl.allows("plugin:notification|notify", "main", "https://a.example"));
    EXPECT_TRUE(acl.allows("plugin:notification|notify", "other", "https://a.example"));
}

TEST(AccessControl, UnknownGroupsAndPermissionsGrantNothing) {
    const std::vector<Capability> capabilities = {
        {"typos",
         {"*"},
         {"*"},
         {"notifications:default", "notification:allow-everything", "nonsense"}},
    };
    const AccessControl acl(catalogue(), capabilities);
    EXPECT_FALSE(acl.allows("plugin:notification|notify", "main", "https://a.example"));
}

TEST(PermissionCatalogue, BuiltinGroupsNameTheirCommands) {
    const PermissionCatalogue c = builtin_permission_catalogue();
    for (const char* group :
         {"window", "webview", "event", "path", "image", "resources", "menu", "tray", "app"})
        EXPECT_NE(c.find(group), nullptr) << group;
    const std::vector<Capability> capabilities = {
        {"w", {"main"}, {"local"}, {"window:allow-set-focus"}}};
    const AccessControl acl(c, capabilities);
    EXPECT_TRUE(acl.allows("plugin:window|set_focus", "main", "tolvar://localhost"));
    EXPECT_FALSE(acl.allows("plugin:window|show", "main", "tolvar://localhost"));
}
