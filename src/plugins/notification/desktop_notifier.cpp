/*
 * Sends one Notify call to the desktop notification service on the session bus, asynchronously in
 * two hops. The bus is fetched first, then the call is made on it, and the reply yields the
 * notification's id. A heap PendingNotify carries the packed arguments and the caller's completion
 * through both callbacks. Whichever callback ends the chain reports through `done` and deletes the
 * record.
 */
#include "plugins/notification/desktop_notifier.hpp"

#include <gio/gio.h>

namespace tolvar::plugins {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";

// `parameters` holds one reference to the packed arguments until on_bus passes them to the call or
// drops them on failure.
struct PendingNotify {
    GVariant* parameters;
    DesktopNotifier::Done done;
};

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingNotify*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // The error text goes to the caller before the GError is freed, since the message is owned
        // by it.
        pending->done(std::nullopt, error->message);
        g_error_free(error);
    } else {
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        pending->done(id, {});
    }
    delete pending;
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingNotify*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
        g_variant_unref(pending->parameters);
        pending->done(std::nullopt, error->message);
        g_error_free(error);
        delete pending;
        return;
    }
    GVariant* parameters = pending->parameters;
    // Cleared before the call so the record no longer claims this reference; it is dropped right
    // after the call is issued.
    pending->parameters = nullptr;
    g_dbus_connection_call(bus, service_name, service_path, service_name, "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified,
                           pending);
    g_variant_unref(parameters);
    // Drops the reference that g_bus_get_finish returned.
    g_object_unref(bus);
}

} // namespace

void DesktopNotifier::notify(const DesktopNotification& notification, Done done) const {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.sound_name)
        g_variant_builder_add(&hints, "{sv}", "sound-name",
                              g_variant_new_string(notification.sound_name->c_str()));
    // An empty, null-terminated action list, so the notification offers no buttons.
    const char* no_actions[] = {nullptr};
    // Follows the service's Notify order: app name, replaces-id 0 for a new notification, icon,
    // summary, body, actions, hints, and expire timeout -1 to let the server choose.
    GVariant* parameters = g_variant_ref_sink(g_variant_new(
        "(susss^asa{sv}i)", app_name_.c_str(), 0u, notification.icon.c_str(),
        notification.title.c_str(), notification.body.c_str(), no_actions, &hints, -1));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new PendingNotify{parameters, std::move(done)});
}

} // namespace tolvar::plugins
