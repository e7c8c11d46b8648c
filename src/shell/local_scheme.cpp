/*
 * Serves the embedded site to WebKit under the local scheme. register_local_scheme stores the
 * table and the parsed policy in a heap Handler owned by the scheme registration, and WebKit calls
 * answer for each request. answer builds the response from the table, hands its body buffer to a
 * GBytes without copying, and adds the CORS, content-type and security-policy headers before
 * finishing the request.
 */
#include "shell/local_scheme.hpp"

#include "site/csp.hpp"
#include "site/origin.hpp"
#include "site/response.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace tolvar::shell {
namespace {

// The table is held by reference, so it must outlive the context; the policy is parsed once, at
// registration, not per request.
struct Handler {
    const site::Table& table;
    site::ContentSecurityPolicy policy;
};

// The page that asked; before a view has a URI it is loading our own page.
std::string requesting_origin(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    // An empty URI is treated like a missing one, as the view's own first load.
    if (!uri || !*uri)
        return std::string(site::local_origin);
    return site::origin_of(uri);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
    const auto* handler = static_cast<const Handler*>(data);
    site::Response response = site::build_response(handler->table, handler->policy,
                                                   webkit_uri_scheme_request_get_uri(request));

    const std::size_t size = response.body.size;
    // The GBytes frees the buffer with delete[] when the stream no longer needs it; the release
    // below drops the response's ownership so the buffer is freed only once.
    GBytes* bytes = g_bytes_new_with_free_func(
        response.body.data.get(), size, [](gpointer p) { delete[] static_cast<char*>(p); },
        response.body.data.get());
    response.body.data.release();
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The memory stream keeps its own reference to the bytes, and the response keeps the stream,
    // so these local references can be dropped at once.
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* reply =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                requesting_origin(request).c_str());
    if (!response.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    }
    if (!response.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    response.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers); // takes the headers

    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

} // namespace

void register_local_scheme(WebKitWebContext* context, const site::Table& table,
                           std::string_view policy_text) {
    // Freed by the destroy callback when the context drops the scheme's registration.
    auto* handler = new Handler{table, site::ContentSecurityPolicy::parse(policy_text)};
    const std::string scheme(site::local_scheme_name);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, handler,
                                           [](gpointer p) { delete static_cast<Handler*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // CORS-enabled lets pages of other origins fetch from the scheme, subject to the
    // Access-Control-Allow-Origin header that answer sets.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace tolvar::shell
