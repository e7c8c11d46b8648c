#include "shell/web_view.hpp"

#include "common/log.hpp"
#include "shell/local_scheme.hpp"
#include "shell/offline_page.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace tolvar::shell {
namespace {

// A window with an offline page: how many loads in a row have failed, and whether the shell has
// just asked for the offline page itself (the only way the window may show a local page).
struct OfflineState {
    std::string page;
    std::chrono::milliseconds answer_timeout;
    int failures = 0;
    bool expected = false;
    unsigned timer = 0;     // the pending answer timeout of the load under way
    bool timed_out = false; // the shell stopped the load under way for want of an answer
    ~OfflineState() {
        if (timer != 0)
            g_source_remove(timer);
    }
};

// What the view's signal handlers use; owned by their connection, so it lives exactly as long.
struct ViewGuard {
    std::string label;
    NavigationPolicy navigation;
    std::shared_ptr<OfflineState> offline; // null: failures are left to the engine's error page
};

bool is_web_address(const char* uri) {
    return uri != nullptr &&
           (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
}

// Which failures of a page load mean the service could not be reached; none for a load the user
// or the shell stopped, a refused navigation or a scheme that is not the network's.
std::optional<LoadFailure> network_failure(const GError* error) {
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CANCELLED:
            return std::nullopt;
        case G_IO_ERROR_CONNECTION_REFUSED:
            return LoadFailure::refused;
        case G_IO_ERROR_HOST_NOT_FOUND:
            return LoadFailure::not_found;
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
            return LoadFailure::unreachable;
        case G_IO_ERROR_TIMED_OUT:
            return LoadFailure::timeout;
        case G_IO_ERROR_CONNECTION_CLOSED:
        case G_IO_ERROR_NOT_CONNECTED:
        case G_IO_ERROR_PARTIAL_INPUT:
            return LoadFailure::dropped;
        default:
            return LoadFailure::other;
        }
    }
    if (error->domain == G_RESOLVER_ERROR)
        return LoadFailure::not_found;
    if (error->domain == G_TLS_ERROR)
        return LoadFailure::tls;
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        switch (error->code) {
        case WEBKIT_NETWORK_ERROR_CANCELLED:
        case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
            return std::nullopt;
        default:
            return LoadFailure::other;
        }
    }
    if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
        error->domain == WEBKIT_DOWNLOAD_ERROR)
        return std::nullopt;
    return LoadFailure::other; // the HTTP stack's own errors
}

// The timer of a load that has not been answered yet; it holds the view weakly, since the window
// may go first.
struct AnswerTimer {
    GWeakRef view;
    std::shared_ptr<OfflineState> offline;
    std::string label;
};

void stop_answer_timer(OfflineState& offline) {
    if (offline.timer != 0)
        g_source_remove(std::exchange(offline.timer, 0u));
}

void start_answer_timer(WebKitWebView* view, const ViewGuard& guard) {
    auto* timer = new AnswerTimer{{}, guard.offline, guard.label};
    g_weak_ref_init(&timer->view, view);
    guard.offline->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(guard.offline->answer_timeout.count()),
        [](gpointer data) {
            auto* timer = static_cast<AnswerTimer*>(data);
            timer->offline->timer = 0;
            if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&timer->view))) {
                tolvar_log_step("load timed out: %s", timer->label.c_str());
                timer->offline->timed_out = true;
                webkit_web_view_stop_loading(view); // fails the load as cancelled
                g_object_unref(view);
            }
            return G_SOURCE_REMOVE;
        },
        timer,
        [](gpointer data) {
            auto* timer = static_cast<AnswerTimer*>(data);
            g_weak_ref_clear(&timer->view);
            delete timer;
        });
}

void show_offline_page(WebKitWebView* view, const ViewGuard& guard, const char* failed_uri,
                       LoadFailure failure) {
    OfflineState& offline = *guard.offline;
    ++offline.failures;
    offline.expected = true;
    tolvar_log_step("offline page: %s %s (failure %d in a row)", guard.label.c_str(),
                    std::string(load_failure_name(failure)).c_str(), offline.failures);
    const std::string address =
        offline_page_address(offline.page, failed_uri, failure, offline.failures);
    webkit_web_view_load_uri(view, address.c_str());
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, char* uri, GError* error,
                        const ViewGuard* guard) {
    tolvar_log_step("load failed: %s %s (%s)", guard->label.c_str(),
                    tolvar_loggable_uri(uri).c_str(), error->message);
    if (!guard->offline || !is_web_address(uri))
        return FALSE; // let WebKit show its error page
    stop_answer_timer(*guard->offline);
    const bool timed_out = std::exchange(guard->offline->timed_out, false);
    const std::optional<LoadFailure> failure =
        timed_out ? std::optional(LoadFailure::timeout) : network_failure(error);
    if (!failure)
        return FALSE;
    show_offline_page(view, *guard, uri, *failure);
    return TRUE;
}

gboolean on_tls_failed(WebKitWebView* view, char* uri, GTlsCertificate*, GTlsCertificateFlags,
                       const ViewGuard* guard) {
    tolvar_log_step("load failed: %s %s (certificate not accepted)", guard->label.c_str(),
                    tolvar_loggable_uri(uri).c_str());
    if (!guard->offline || !is_web_address(uri))
        return FALSE;
    show_offline_page(view, *guard, uri, LoadFailure::tls);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, const ViewGuard* guard) {
    OfflineState& offline = *guard->offline;
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        stop_answer_timer(offline);
        offline.timed_out = false;
        if (is_web_address(webkit_web_view_get_uri(view)))
            start_answer_timer(view, *guard);
        break;
    case WEBKIT_LOAD_COMMITTED:
        stop_answer_timer(offline);
        // A page of the service is on screen again: the next failure starts the back-off afresh.
        if (is_web_address(webkit_web_view_get_uri(view)))
            offline.failures = 0;
        break;
    default:
        break;
    }
}

// Decides on the address as the decision gives it, before any document of it exists.
void apply(Navigation navigation, WebKitPolicyDecision* decision, const char* uri,
           const ViewGuard& guard) {
    if (navigation == Navigation::stay)
        return;
    webkit_policy_decision_ignore(decision);
    if (navigation == Navigation::open_in_browser) {
        tolvar_log_step("navigation to browser: %s %s", guard.label.c_str(),
                        tolvar_loggable_uri(uri).c_str());
        open_in_desktop_browser(uri);
    } else {
        tolvar_log_step("navigation refused: %s %s", guard.label.c_str(),
                        tolvar_loggable_uri(uri).c_str());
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
        if (guard->offline && guard->offline->expected &&
            is_offline_page_address(guard->offline->page, uri)) {
            guard->offline->expected = false;
            return FALSE;
        }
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

    std::shared_ptr<OfflineState> offline;
    if (record.offline_page)
        offline = std::make_shared<OfflineState>(*record.offline_page, record.answer_timeout);
    const ViewGuard guard{record.label, std::move(navigation), offline};
    connect_with_guard(raw, "load-failed", on_load_failed, guard);
    if (offline) {
        connect_with_guard(raw, "load-failed-with-tls-errors", on_tls_failed, guard);
        connect_with_guard(raw, "load-changed", on_load_changed, guard);
    }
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
