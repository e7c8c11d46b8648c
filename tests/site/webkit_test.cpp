// The local scheme inside the real engine: policy, nonces and fallbacks as a page experiences them.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/local_scheme.hpp"
#include "site/csp.hpp"
#include "tolvar_fixture_site.hpp"

namespace {

struct Probe {
    std::vector<std::string> messages;
    GMainLoop* loop = nullptr;
    bool timed_out = false;

    bool has_prefix(std::string_view prefix) const {
        return std::ranges::any_of(messages,
                                   [&](const std::string& m) { return m.starts_with(prefix); });
    }
    bool has(std::string_view message) const {
        return std::ranges::find(messages, message) != messages.end();
    }
    std::string with_prefix(std::string_view prefix) const {
        for (const auto& m : messages)
            if (m.starts_with(prefix))
                return m.substr(prefix.size());
        return {};
    }
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    G_GNUC_END_IGNORE_DEPRECATIONS
    probe->messages.emplace_back(text);
    g_free(text);
    if (probe->has_prefix("inserted") && probe->has("violation:script-src-elem") &&
        probe->has("violation:style-src-attr") &&
        (probe->has_prefix("fetch:") || probe->has_prefix("fetch-failed:")))
        g_main_loop_quit(probe->loop);
}

TEST(LocalSchemeInWebKit, InlineScriptsRunOnlyWhenTheirHashIsListed) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    tolvar::shell::register_local_scheme(
        context, tolvar::fixture_site::table(),
        tolvar::site::configured_policy_text("https://chat.example.test:8443"));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    Probe probe;
    probe.loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_message), &probe);
    ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler(content, "probe"));
    // Scripts the shell injects into every page come in as user scripts, which the page's policy
    // does not govern; that is why the global hash list can stay empty.
    WebKitUserScript* injected = webkit_user_script_new(
        "window.webkit.messageHandlers.probe.postMessage('user-script-ran');",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, injected);
    webkit_user_script_unref(injected);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "tolvar://localhost/csp.html");

    // The timeout source is the loop's own: it goes with the loop whether it fired or not.
    GSource* timeout = g_timeout_source_new_seconds(60);
    g_source_set_callback(
        timeout,
        [](gpointer probe) {
            static_cast<Probe*>(probe)->timed_out = true;
            g_main_loop_quit(static_cast<Probe*>(probe)->loop);
            return G_SOURCE_REMOVE;
        },
        &probe, nullptr);
    g_source_attach(timeout, nullptr);
    g_main_loop_run(probe.loop);
    g_source_destroy(timeout);
    g_source_unref(timeout);

    std::string all;
    for (const auto& m : probe.messages)
        all += m + "\n";
    SCOPED_TRACE(all);
    EXPECT_FALSE(probe.timed_out) << "the page did not report everything within 60 s";
    EXPECT_TRUE(probe.has("user-script-ran"));
    EXPECT_TRUE(probe.has_prefix("listed-ran"));
    // Local pages are secure contexts, so Web Crypto is there for them.
    EXPECT_EQ(probe.with_prefix("secure:"), "true object");
    EXPECT_TRUE(probe.has_prefix("inserted"));
    EXPECT_FALSE(probe.has_prefix("unlisted-ran"));
    EXPECT_TRUE(probe.has("violation:script-src-elem"));
    // The style element carries this response's nonce; the nonce makes the engine drop
    // 'unsafe-inline', so the style attribute is refused.
    EXPECT_EQ(probe.with_prefix("style:"), "rgb(1, 2, 3)");
    EXPECT_NE(probe.with_prefix("attribute:"), "rgb(9, 9, 9)");
    EXPECT_TRUE(probe.has("violation:style-src-attr"));
    // An unknown .js path falls back to the chat page and is typed by its body.
    EXPECT_EQ(probe.with_prefix("fetch:"), "200 text/html tolvar://localhost true");

    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
    g_main_loop_unref(probe.loop);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    gtk_init(&argc, &argv);
    return RUN_ALL_TESTS();
}
