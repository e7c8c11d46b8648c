/*
 * Keeps GTK's dark-theme preference in step with the desktop portal's color-scheme setting.
 * follow_portal_color_scheme requests the session bus asynchronously, and on_bus then subscribes
 * to the portal's SettingChanged signal and issues one Read call. Both the signal handler and the
 * read reply pass their value to apply. apply unwraps any variant layers, maps a uint32 through
 * color_scheme_from_portal and sets the preference; any other type is ignored.
 */
#include "shell/desktop_appearance.hpp"

#include "common/log.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace tolvar::shell {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";

void apply(GVariant* value) {
    // Read answers wrap the value in one or two variant layers depending on the portal version.
    GVariant* inner = g_variant_ref(value);
    // Each pass swaps the held reference for one to the inner value, so exactly one reference is
    // held when the loop ends and the final unref balances the first ref.
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        const ColorScheme scheme = color_scheme_from_portal(g_variant_get_uint32(inner));
        tolvar_log_step("color scheme: %u", g_variant_get_uint32(inner));
        // Both no_preference and prefer_light switch the dark preference off, so a portal value of
        // 2 or of 7 sets FALSE.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     scheme == ColorScheme::prefer_dark ? TRUE : FALSE, nullptr);
    }
    g_variant_unref(inner);
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The &s strings are borrowed from parameters, while v yields a new reference that must be
    // released below.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    // The subscription filters only by sender, interface, member and path, so changes to other
    // settings arrive here too and are ignored.
    if (g_strcmp0(ns, appearance_namespace) == 0 && g_strcmp0(key, color_scheme_key) == 0)
        apply(value);
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr)
        return; // no portal on this desktop
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr)
        return;
    // The subscription and the connection live as long as the process.
    g_dbus_connection_signal_subscribe(bus, portal_name, settings_interface, "SettingChanged",
                                       portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_setting_changed, nullptr, nullptr);
    // GDBus checks the reply against the (v) type given here, so a reply of another shape reaches
    // on_read as a null result rather than an unexpected tuple.
    g_dbus_connection_call(bus, portal_name, portal_path, settings_interface, "Read",
                           g_variant_new("(ss)", appearance_namespace, color_scheme_key),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read,
                           nullptr);
}

} // namespace

ColorScheme color_scheme_from_portal(std::uint32_t value) {
    switch (value) {
    case 1:
        return ColorScheme::prefer_dark;
    case 2:
        return ColorScheme::prefer_light;
    default:
        return ColorScheme::no_preference;
    }
}

// Returns at once; the setting is applied later from callbacks on the caller's main context, so it
// takes effect only while that event loop runs.
void follow_portal_color_scheme() {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

} // namespace tolvar::shell
