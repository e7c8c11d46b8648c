// The D-Bus side of the notification plugin against a stand-in notification service on the
// session bus the test runner provides.
#include "plugins/notification/desktop_notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

struct Received {
    std::string app, summary, body, sound;
};

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* received = static_cast<Received*>(data);
    if (g_strcmp0(method, "Notify") != 0)
        return;
    const char *app, *icon, *summary, *body;
    guint32 replaces;
    GVariant *actions, *hints;
    gint32 timeout;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    const char* sound = "";
    g_variant_lookup(hints, "sound-name", "&s", &sound);
    *received = {app, summary, body, sound};
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
}

} // namespace

TEST(DesktopNotifier, SendsNotifyToTheNotificationService) {
    // The test runner provides a session bus of the test's own.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "no session bus";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    Received received;
    const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                           node->interfaces[0], &vtable, &received,
                                                           nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    ASSERT_EQ(result, 1u) << "another notification service owns the name on the test's own bus";

    tolvar::plugins::DesktopNotifier notifier("Tolvar Dize");
    bool done = false;
    std::optional<unsigned> id;
    notifier.notify({"Hello", "from the page", "", "message-new-instant"},
                    [&](std::optional<unsigned> answer, std::string) {
                        id = answer;
                        done = true;
                    });
    bool timed_out = false;
    const guint timer = g_timeout_add_seconds(
        10,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    while (!done && !timed_out)
        g_main_context_iteration(nullptr, TRUE);
    if (!timed_out)
        g_source_remove(timer);

    ASSERT_TRUE(done);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(received.app, "Tolvar Dize");
    EXPECT_EQ(received.summary, "Hello");
    EXPECT_EQ(received.body, "from the page");
    EXPECT_EQ(received.sound, "message-new-instant");

    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
}
