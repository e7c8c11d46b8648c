/*
 * Assembles the shell's configuration record from build-time settings. It has two windows from one
 * template: a visible splash served locally and a hidden main on the service origin. It also holds
 * an updater entry pointing at the service, the content security policy, and a hook that installs
 * the local scheme with that policy on a WebKit context. The service origin is trimmed once and
 * reused, so each derived address has exactly one slash before its path.
 */
#include "lib/app_config.hpp"

#include "tolvar/scheme/local_scheme.hpp"
#include TOLVAR_SITE_HEADER
#include "tolvar_settings.hpp"

#include <string>

namespace tolvar {
namespace {

shell::WindowRecord window(std::string label, shell::WindowUrl url, bool visible) {
    shell::WindowRecord record;
    record.label = std::move(label);
    record.url = std::move(url);
    record.title = settings::product_name;
    record.width = 1200.0;
    record.height = 800.0;
    record.min_width = 720.0;
    record.min_height = 540.0;
    record.center = true;
    record.visible = visible;
    record.resizable = record.maximizable = record.minimizable = record.closable = true;
    record.decorations = record.shadow = true;
    record.focus = record.focusable = true;
    record.fullscreen = record.maximized = record.transparent = false;
    record.always_on_top = record.always_on_bottom = false;
    record.visible_on_all_workspaces = record.skip_taskbar = record.content_protected = false;
    record.incognito = false;
    record.drag_drop_enabled = true;
    record.background_color = "#05060b"; // the site's darkest surface
    return record;
}

std::string without_trailing_slash(std::string origin) {
    while (origin.ends_with('/'))
        origin.pop_back();
    return origin;
}

} // namespace

shell::AppConfig app_config() {
    const std::string service_origin = without_trailing_slash(settings::service_origin);
    shell::AppConfig config;
    config.product_name = settings::product_name;
    config.version = settings::version;
    config.identifier = settings::identifier;
    config.package = {
        settings::package_name, settings::version, settings::description, {settings::author}};
    config.frontend_dist = "../public";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};
    config.content_security_policy = scheme::configured_policy_text(service_origin);
    config.local_scheme = "tolvar";
    // The lambda holds its own copy of the policy text, so the scheme it installs serves the
    // policy the record advertised, even if the record is later moved or changed.
    config.install_local_scheme = [policy =
                                       config.content_security_policy](WebKitWebContext* context) {
        scheme::register_local_scheme(context, public_site::table(), policy);
    };
    config.plugins["updater"] = {
        {"endpoints", {service_origin + "/api/updater/{{target}}/{{current_version}}"}},
        {"pubkey", ""},
        {"active", true},
        {"dialog", true},
    };
    config.windows = {
        window("splash", shell::WindowUrl::local("desktop/splash.html"), true),
        window("main", shell::WindowUrl::external(service_origin + "/"), false),
    };
    // No capability: every page-to-shell call is refused.
    config.capabilities = {};
    return config;
}

} // namespace tolvar
