#include "lib/program_config.hpp"

#include "common/ascii.hpp"
#include "site/csp.hpp"
#include TOLVAR_SITE_HEADER
#include "tolvar_icons.hpp"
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
    record.decorations = true;
    record.focus = record.focusable = true;
    record.fullscreen = record.maximized = record.transparent = false;
    record.always_on_top = record.always_on_bottom = false;
    record.visible_on_all_workspaces = record.skip_taskbar = false;
    record.incognito = false;
    record.drag_drop_enabled = true;
    record.background_color = "#05060b"; // the site's darkest surface
    return record;
}

} // namespace

shell::AppConfig program_config() {
    const std::string service_origin(ascii::without_trailing_slash(settings::service_origin));
    shell::AppConfig config;
    config.product_name = settings::product_name;
    config.version = settings::version;
    config.program_name = settings::package_name;
    config.identifier = settings::identifier;
    config.single_instance = true;
    config.icons = {icons::png_32x32, icons::png_128x128, icons::png_128x128_2x};
    config.site = &public_site::table();
    config.content_security_policy = site::configured_policy_text(service_origin);
    config.plugins["updater"] = {
        {"endpoints", {service_origin + "/api/updater/{{target}}/{{current_version}}"}},
        {"pubkey", settings::updater_pubkey},
        {"active", true},
        {"dialog", true},
    };
    shell::WindowRecord main = window("main", shell::WindowUrl::external(service_origin + "/"), false);
    // Rather than the engine's error text on a dark window: a page that says what failed and
    // retries until the service answers.
    main.offline_page = "desktop/offline.html";
    config.windows = {
        window("splash", shell::WindowUrl::local("desktop/splash.html"), true),
        std::move(main),
    };
    // The service's public tunnel, where share links point, is part of the service.
    if (std::string_view tunnel = settings::public_base_url; !tunnel.empty())
        config.navigation_origins.emplace_back(tunnel);
    // No capability: every page-to-shell call is refused.
    config.capabilities = {};
    return config;
}

} // namespace tolvar
