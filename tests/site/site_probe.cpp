// Opens pages of the program's own embedded site in WebKitGTK, under the local scheme and the
// content security policy the program uses, and reports per page what the page met: policy
// violations, script errors, and facts read from the page once it has settled. One JSON object per
// line on standard output; the end-to-end suite judges them.
//
//   site-probe [--settle MS] [--user-agent TEXT] PATH...    (PATH such as /about.html)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/local_scheme.hpp"
#include "site/csp.hpp"
#include "tolvar_public_site.hpp"

namespace {

// Runs before any page script: records what the policy refused and what threw.
constexpr const char* kRecorder = R"JS(
(function () {
  var post = function (m) { window.webkit.messageHandlers.probe.postMessage(JSON.stringify(m)); };
  document.addEventListener('securitypolicyviolation', function (e) {
    post({ kind: 'violation', directive: e.effectiveDirective, blocked: String(e.blockedURI || ''), sample: String(e.sample || '') });
  }, true);
  window.addEventListener('error', function (e) {
    if (e.target && e.target !== window) return; // resource errors come as violations or not at all
    post({ kind: 'error', message: String(e.message), source: String(e.filename || ''), line: e.lineno || 0 });
  }, true);
  window.addEventListener('unhandledrejection', function (e) {
    post({ kind: 'error', message: 'unhandled rejection: ' + String(e.reason && e.reason.message || e.reason) });
  });
})();
)JS";

// Read once the page has settled.
constexpr const char* kFacts = R"JS(
(function () {
  var q = function (s) { return document.querySelector(s); };
  var text = function (s) { var e = q(s); return e ? e.textContent : null; };
  return JSON.stringify({
    title: document.title,
    url: location.href,
    nav: !!q('#tolvar-nav-mount .qln-header'),
    navActive: Array.prototype.map.call(document.querySelectorAll('.qln-tabs .qln-tab-active'), function (a) { return a.textContent; }),
    bootPlatform: text('#boot-platform'),
    primaryCta: text('#primary-cta'),
    highlighted: Array.prototype.filter.call(document.querySelectorAll('[data-platform]'), function (t) { return t.style.borderColor !== ''; })
      .map(function (t) { return t.getAttribute('data-platform'); }),
    clock: text('#clock'),
    pulse: text('#pulse-label'),
    heroUnit: text('#hero-unit'),
    waitlistPlatform: q('#platform') ? q('#platform').value : null,
    styledBody: getComputedStyle(document.body).backgroundColor,
    bodyFont: getComputedStyle(document.body).fontFamily,
    textLength: document.body.innerText.length
  });
})();
)JS";

// Per-page state that every callback reaches through its user-data pointer. done is set only once
// the facts have arrived, so give_up and main can tell a finished page from one that timed out.
struct Probe {
    GMainLoop* loop = nullptr;
    WebKitWebView* view = nullptr;
    nlohmann::json report;
    guint settle_ms = 2000;
    bool done = false;
};

// Messages come from the recorder script as JSON text. A kind of "violation" goes to violations
// and any other or missing kind goes to errors, with the kind field removed from the stored entry.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    G_GNUC_END_IGNORE_DEPRECATIONS
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (message.is_discarded())
        return;
    const std::string kind = message.value("kind", "");
    message.erase("kind");
    probe->report[kind == "violation" ? "violations" : "errors"].push_back(message);
}

// Finishes the facts evaluation. The script returns a JSON string, parsed into "facts". A failed
// evaluation is recorded as an error instead. Both paths set done and quit the loop, so main
// prints the report.
void on_facts(GObject* object, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (value) {
        gchar* text = jsc_value_to_string(value);
        probe->report["facts"] = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        g_object_unref(value);
    } else {
        probe->report["errors"].push_back({{"message", std::string("facts: ") + error->message}});
        g_error_free(error);
    }
    probe->done = true;
    g_main_loop_quit(probe->loop);
}

gboolean read_facts(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    webkit_web_view_evaluate_javascript(probe->view, kFacts, -1, nullptr, nullptr, nullptr,
                                        on_facts, probe);
    // The facts are read once after the settle delay; returning G_SOURCE_REMOVE stops the timeout
    // from repeating.
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    // Only a finished load starts the settle timer, so page scripts get settle_ms to run before
    // facts are read.
    if (event == WEBKIT_LOAD_FINISHED)
        g_timeout_add(probe->settle_ms, read_facts, probe);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    probe->report["errors"].push_back(
        {{"message", std::string("load failed: ") + uri + ": " + error->message}});
    // Records the failing URI and message. Returning FALSE leaves the failure to WebKit's other
    // handlers.
    return FALSE;
}

// The 60-second guard set in main. If no facts have arrived, it records "timed out" and quits the
// loop, so the next path can run.
gboolean give_up(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    if (!probe->done) {
        probe->report["errors"].push_back({{"message", "timed out"}});
        g_main_loop_quit(probe->loop);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    guint settle_ms = 2000;
    std::string user_agent;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // --settle and --user-agent consume the next argument only when there is one. Anything
        // else, including such an option given last, is taken as a path. A non-numeric settle
        // value parses as 0.
        if (arg == "--settle" && i + 1 < argc)
            settle_ms = static_cast<guint>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--user-agent" && i + 1 < argc)
            user_agent = argv[++i];
        else
            paths.push_back(arg);
    }
    if (paths.empty()) {
        std::fprintf(stderr, "usage: site-probe [--settle MS] [--user-agent TEXT] PATH...\n");
        return 2;
    }

    // One ephemeral context serves every page, with the local scheme registered once from the
    // embedded public site and the policy built for the probe's service origin, so pages are
    // served as the program serves them.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    tolvar::shell::register_local_scheme(
        context, tolvar::public_site::table(),
        tolvar::site::configured_policy_text(TOLVAR_PROBE_SERVICE_ORIGIN));

    for (const std::string& path : paths) {
        // A fresh Probe, loop, content manager and view for each path keep one page's messages out
        // of another's report.
        Probe probe;
        probe.settle_ms = settle_ms;
        probe.loop = g_main_loop_new(nullptr, FALSE);
        probe.report = {{"path", path},
                        {"violations", nlohmann::json::array()},
                        {"errors", nlohmann::json::array()}};

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The detailed signal name matches the handler registered next, which the recorder posts
        // to as messageHandlers.probe.
        g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_message), &probe);
        webkit_user_content_manager_register_script_message_handler(content, "probe");
        // Injected at document start in the top frame only, so the listeners exist before any page
        // script runs; frames inside the page are not observed.
        WebKitUserScript* recorder =
            webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, recorder);
        // The content manager keeps its own reference to the script, so this one can be dropped.
        webkit_user_script_unref(recorder);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, nullptr));
        if (!user_agent.empty())
            webkit_settings_set_user_agent(webkit_web_view_get_settings(view), user_agent.c_str());
        probe.view = view;
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &probe);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &probe);
        // An offscreen window gives the page a real 1280x800 layout without showing it. Computed
        // styles and innerText depend on that layout.
        GtkWidget* window = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);

        const std::string uri = "tolvar://localhost" + path;
        webkit_web_view_load_uri(view, uri.c_str());
        // The guard runs alongside the load. When the facts arrived in time, it is removed so it
        // cannot fire later.
        guint timeout = g_timeout_add_seconds(60, give_up, &probe);
        g_main_loop_run(probe.loop);
        if (probe.done)
            g_source_remove(timeout);

        // One JSON line per page, flushed at once so a reader sees each report as soon as it is
        // complete.
        std::printf("%s\n", probe.report.dump().c_str());
        std::fflush(stdout);
        // Destroying the window also releases the view inside it; the content manager and the loop
        // are released separately.
        gtk_widget_destroy(window);
        g_object_unref(content);
        g_main_loop_unref(probe.loop);
    }
    g_object_unref(context);
    return 0;
}
