#include "shell/web_view.hpp"

#include "common/log.hpp"
#include "shell/local_scheme.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace tolvar::shell {
namespace {

// What the view's signal handlers use; owned by their connection, so it lives exactly as long.
struct ViewGuard {
    std::string label;
    NavigationPolicy navigation;
};

gboolean log_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                         const ViewGuard* guard) {
    tolvar_log_step("load failed: %s %s (%s)", guard->label.c_str(), uri, error->message);
    return FALSE; // let WebKit show its error page
}

// Decides on the address as the decision gives it, before any document of it exists.
void apply(Navigation navigation, WebKitPolicyDecision* decision, const char* uri,
           const ViewGuard& guard) {
    if (navigation == Navigation::stay)
        return;
    webkit_policy_decision_ignore(decision);
    if (navigation == Navigation::open_in_browser) {
        tolvar_log_step("navigation to browser: %s %s", guard.label.c_str(), uri);
        open_in_desktop_browser(uri);
    } else {
        tolvar_log_step("navigation refused: %s %s", guard.label.c_str(), uri);
    }
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, const ViewGuard* guard) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        apply(guard->navigation.for_new_window(uri), decision, uri, *guard);
        return TRUE; // the shell opens no windows of its own
    }
    // Navigation actions come for every frame alike; the response of the top frame's document is
    // the first point that is known to be about the window's page, and it comes before the page
    // exists, so a site out of scope never runs in the window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const Navigation navigation = guard->navigation.for_page(uri);
        apply(navigation, decision, uri, *guard);
        return navigation != Navigation::stay;
    }
    return FALSE;
}

template <class Handler>
void connect_with_guard(WebKitWebView* view, const char* signal, Handler handler,
                        const ViewGuard& guard) {
    g_signal_connect_data(
        view, signal, G_CALLBACK(handler), new ViewGuard(guard),
        [](gpointer data, GClosure*) { delete static_cast<ViewGuard*>(data); }, G_CONNECT_DEFAULT);
}

} // namespace

WebContext::WebContext(const std::string& identifier, const site::Table* site,
                       std::string_view policy_text) {
    g_autofree char* data_dir =
        g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
    g_autofree char* cache_dir =
        g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
    auto data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
    context_ = GObjectPtr<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(data.get()));
    if (site != nullptr)
        register_local_scheme(context_.get(), *site, policy_text);
}

GObjectPtr<WebKitWebView> create_web_view(const WebContext& context,
                                          WebKitUserContentManager* content,
                                          const WindowRecord& record, NavigationPolicy navigation) {
    auto view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                     content, "is-ephemeral", record.incognito ? TRUE : FALSE, nullptr)));
    WebKitWebView* raw = view.get();
    WebKitSettings* settings = webkit_web_view_get_settings(raw);
    if (record.user_agent)
        webkit_settings_set_user_agent(settings, record.user_agent->c_str());
    if (record.proxy_url) {
        WebKitNetworkProxySettings* proxy =
            webkit_network_proxy_settings_new(record.proxy_url->c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            webkit_web_view_get_website_data_manager(raw), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    }
    if (record.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(raw, &clear);
    } else if (GdkRGBA colour; record.background_color &&
                               gdk_rgba_parse(&colour, record.background_color->c_str())) {
        // The view paints nothing until its web process has a frame; the window behind it has
        // the same colour, so a dark page does not open with a flash.
        webkit_web_view_set_background_color(raw, &colour);
    }
    if (!record.drag_drop_enabled)
        gtk_drag_dest_unset(GTK_WIDGET(raw));

    const ViewGuard guard{record.label, std::move(navigation)};
    connect_with_guard(raw, "load-failed", log_load_failed, guard);
    connect_with_guard(raw, "decide-policy", decide_policy, guard);
    return view;
}

void open_in_desktop_browser(const std::string& url) {
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                tolvar_log_step("browser failed: %s", error->message);
                g_error_free(error);
            }
        },
        nullptr);
}

} // namespace tolvar::shell
