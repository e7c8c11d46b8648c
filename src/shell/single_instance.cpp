/*
 * Claims the application identifier on the session bus through a GApplication, to tell a first
 * launch from later ones. The constructor registers the name and records whether another process
 * holds it. When the identifier is invalid or registration fails, app_ stays null and secondary_
 * stays false. In that case activate_primary and on_activate do nothing, and the launch runs
 * alone.
 */
#include "shell/single_instance.hpp"

#include "common/log.hpp"

#include <gio/gio.h>

namespace tolvar::shell {

SingleInstance::SingleInstance(const std::string& identifier) {
    if (!g_application_id_is_valid(identifier.c_str())) {
        tolvar_log_step("single instance: \"%s\" is no application id", identifier.c_str());
        return;
    }
    app_ = GObjectPtr<GApplication>::adopt(
        g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    GError* error = nullptr;
    if (!g_application_register(app_.get(), nullptr, &error)) {
        tolvar_log_step("single instance: no session bus (%s)", error->message);
        g_error_free(error);
        app_.reset();
        return;
    }
    // After a successful register, is_remote is true when another process already owns the name.
    secondary_ = g_application_get_is_remote(app_.get());
    tolvar_log_step("single instance: %s", secondary_ ? "another launch is running" : "first launch");
}

SingleInstance::~SingleInstance() {
    if (signal_ != 0)
        g_signal_handler_disconnect(app_.get(), signal_);
}

void SingleInstance::activate_primary() {
    if (!app_ || !secondary_)
        return;
    g_application_activate(app_.get());
    // The call is sent without waiting for an answer; make sure it has left before the process
    // ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_.get()))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void SingleInstance::on_activate(std::function<void()> handler) {
    if (!app_ || secondary_)
        return;
    handler_ = std::move(handler);
    signal_ = g_signal_connect(app_.get(), "activate",
                               G_CALLBACK(+[](GApplication*, gpointer self) {
                                   tolvar_log_step("single instance: another launch");
                                   static_cast<SingleInstance*>(self)->handler_();
                               }),
                               this);
}

} // namespace tolvar::shell
