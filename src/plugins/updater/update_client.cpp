/*
 * Talks to the update endpoints over libsoup with blocking calls: check asks each configured URL
 * template in turn and turns the first usable JSON answer into an update choice, and download
 * fetches that update's package and verifies its signature. Both build a fresh session, then a GET
 * message carrying the caller's headers, then read the body in fixed-size chunks through
 * read_body. GError values are held by ErrorPtr, so every early return frees them.
 */
#include "plugins/updater/update_client.hpp"

#include "plugins/updater/minisign.hpp"
#include "shell/gobject_ptr.hpp"

#include <libsoup/soup.h>

#include <memory>

namespace tolvar::updater {
namespace {

using shell::GObjectPtr;

// Deleter for GError; unique_ptr calls it only for a non-null pointer, so wrapping a raw error
// that stayed null after a successful call does nothing.
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// 1 << 20 is 1,048,576 bytes; check's read fails once the running total passes it.
constexpr std::size_t manifest_limit = 1 << 20; // an answer larger than this is no manifest
constexpr std::size_t chunk_size = 64 * 1024;

// Builds one session per call: the user agent from the running version, an optional timeout and
// proxy, and, when ca_file is set, a certificate database that replaces the session's default
// trust.
Result<GObjectPtr<SoupSession>> make_session(const ClientConfig& config,
                                             const RequestOptions& options) {
    auto session = GObjectPtr<SoupSession>::adopt(soup_session_new());
    soup_session_set_user_agent(session.get(), user_agent(config.current_version).c_str());
    if (options.timeout_seconds)
        soup_session_set_timeout(session.get(), *options.timeout_seconds);
    if (options.proxy) {
        GProxyResolver* resolver = g_simple_proxy_resolver_new(options.proxy->c_str(), nullptr);
        soup_session_set_proxy_resolver(session.get(), resolver);
        g_object_unref(resolver);
    }
    if (!config.ca_file.empty()) {
        // A relative path would silently trust nothing.
        if (!g_path_is_absolute(config.ca_file.c_str()))
            return Error{"the certificate file must be given by an absolute path"};
        GError* raw = nullptr;
        GTlsDatabase* database = g_tls_file_database_new(config.ca_file.c_str(), &raw);
        ErrorPtr error(raw);
        if (!database)
            return Error{"failed to load certificates: " + std::string(error->message)};
        soup_session_set_tls_database(session.get(), database);
        g_object_unref(database);
    }
    return session;
}

// Parses the URL with libsoup's HTTP URI flags and makes a GET message; caller headers are checked
// one by one and the first bad one aborts the request. The given accept type is added only when no
// caller header is named Accept, compared case-insensitively, so a caller's Accept wins.
Result<GObjectPtr<SoupMessage>> make_request(const std::string& url, const RequestOptions& options,
                                             const char* accept) {
    GError* raw = nullptr;
    GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &raw);
    ErrorPtr error(raw);
    if (!uri)
        return Error{"invalid URL `" + url + "`: " + error->message};
    auto message = GObjectPtr<SoupMessage>::adopt(soup_message_new_from_uri("GET", uri));
    g_uri_unref(uri);
    if (!message)
        return Error{"invalid URL `" + url + "`"};
    SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
    bool accept_set = false;
    for (const auto& [name, value] : options.headers) {
        if (auto bad = check_header(name, value))
            return *bad;
        accept_set = accept_set || g_ascii_strcasecmp(name.c_str(), "Accept") == 0;
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    if (!accept_set)
        soup_message_headers_replace(headers, "Accept", accept);
    return message;
}

// Reads the body; `on_chunk` sees every piece as it arrives and may keep it.
std::optional<Error>
read_body(GInputStream* stream, std::size_t limit,
          const std::function<void(const std::uint8_t*, std::size_t)>& on_chunk) {
    // One 65,536-byte buffer is reused for every read; a zero-length read marks the end of the
    // stream and returns nullopt, while a read error or passing the limit returns an error.
    std::vector<std::uint8_t> buffer(chunk_size);
    std::size_t total = 0;
    for (;;) {
        GError* raw = nullptr;
        const gssize got = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &raw);
        ErrorPtr error(raw);
        if (got < 0)
            return Error{"failed to read the response: " + std::string(error->message)};
        if (got == 0)
            return std::nullopt;
        total += static_cast<std::size_t>(got);
        // The limit is tested after a chunk is counted and before it is handed on, so with a limit
        // of 1,048,576 a read taking the total to 1,050,000 is never delivered.
        if (total > limit)
            return Error{"the response is larger than expected"};
        on_chunk(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::string network_error(const GError* error) {
    return "request failed: " + std::string(error->message);
}

} // namespace

std::string user_agent(std::string_view version) {
    return "tolvar-dize-updater/" + std::string(version);
}

void default_certificate_environment() {
    g_setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", FALSE);
    g_setenv("SSL_CERT_DIR", "/etc/ssl/certs", FALSE);
}

// Every endpoint must be https before any request, and each filled URL is tested again because
// placeholder values are substituted into it. A network failure, a non-2xx status or a failed read
// records the error and moves to the next endpoint; a bad request, a 204 or any manifest, valid or
// not, ends the loop. If every endpoint fails, the last recorded error is returned.
Result<std::optional<Update>> UpdateClient::check(const RequestOptions& options) const {
    if (config_.endpoints.empty())
        return Error{"no updater endpoint is configured"};
    for (const std::string& endpoint : config_.endpoints)
        if (!is_secure_endpoint(endpoint))
            return Error{insecure_endpoint_message};
    auto session = make_session(config_, options);
    if (Error* error = std::get_if<Error>(&session))
        return *error;

    const TemplateValues values{config_.current_version, options.target.value_or(config_.os),
                                config_.arch, std::string(bundle_kind_name(config_.kind))};
    Error last{"no updater endpoint answered"};
    for (const std::string& endpoint : config_.endpoints) {
        const std::string url = fill_url_template(endpoint, values);
        if (!is_secure_endpoint(url))
            return Error{insecure_endpoint_message};
        auto message = make_request(url, options, "application/json");
        if (Error* error = std::get_if<Error>(&message))
            return *error; // the caller's own headers or the configuration are wrong
        SoupMessage* msg = std::get<GObjectPtr<SoupMessage>>(message).get();
        GError* raw = nullptr;
        auto stream = GObjectPtr<GInputStream>::adopt(soup_session_send(
            std::get<GObjectPtr<SoupSession>>(session).get(), msg, nullptr, &raw));
        ErrorPtr error(raw);
        if (!stream) {
            last = Error{network_error(error.get())};
            continue;
        }
        const unsigned status = soup_message_get_status(msg);
        if (status < 200 || status > 299) {
            last = Error{"the update endpoint answered with status: " + std::to_string(status)};
            continue;
        }
        // 204 means the endpoint has no update: an empty optional, not an error.
        if (status == 204)
            return std::optional<Update>();
        std::string body;
        if (auto failed = read_body(stream.get(), manifest_limit,
                                    [&](const std::uint8_t* data, std::size_t size) {
                                        body.append(reinterpret_cast<const char*>(data), size);
                                    })) {
            last = *failed;
            continue;
        }
        auto manifest = parse_manifest(body);
        if (Error* bad = std::get_if<Error>(&manifest))
            return *bad;
        // named_target is set whenever the caller passed a target, so platform_names then yields
        // only that name.
        const Choice choice{config_.current_version,
                            platform_names(config_.os, config_.arch, config_.kind, options.target),
                            options.target.has_value(), options.allow_downgrades};
        return choose_update(std::get<Manifest>(manifest), choice);
    }
    return last;
}

// Same session and request setup as check, with an octet-stream Accept and no fallback: the first
// failure is returned.
Result<std::vector<std::uint8_t>> UpdateClient::download(const Update& update,
                                                         const DownloadListener& listen,
                                                         const RequestOptions& options) const {
    auto session = make_session(config_, options);
    if (Error* error = std::get_if<Error>(&session))
        return *error;
    auto message = make_request(update.download_url, options, "application/octet-stream");
    if (Error* error = std::get_if<Error>(&message))
        return *error;
    SoupMessage* msg = std::get<GObjectPtr<SoupMessage>>(message).get();
    GError* raw = nullptr;
    auto stream = GObjectPtr<GInputStream>::adopt(
        soup_session_send(std::get<GObjectPtr<SoupSession>>(session).get(), msg, nullptr, &raw));
    ErrorPtr error(raw);
    if (!stream)
        return Error{network_error(error.get())};
    const unsigned status = soup_message_get_status(msg);
    if (status < 200 || status > 299)
        return Error{"Download request failed with status: " + std::to_string(status)};

    SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
    std::optional<std::uint64_t> length;
    // A length is known only with Content-Length framing; chunked or other encodings leave it
    // empty, and the started event then carries nullopt.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
        length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    std::vector<std::uint8_t> bytes;
    if (length)
        bytes.reserve(*length);
    if (listen)
        listen(DownloadEvent{DownloadEvent::Kind::started, length, 0});
    // SIZE_MAX lifts read_body's limit; each chunk is appended and reported as a progress event
    // with its own size, not a running total.
    if (auto failed =
            read_body(stream.get(), SIZE_MAX, [&](const std::uint8_t* data, std::size_t size) {
                bytes.insert(bytes.end(), data, data + size);
                if (listen)
                    listen(DownloadEvent{DownloadEvent::Kind::progress, std::nullopt, size});
            }))
        return *failed;
    // finished is sent as soon as the stream ends, before the length and signature checks, so a
    // listener can see it for a download that still fails.
    if (listen)
        listen(DownloadEvent{DownloadEvent::Kind::finished, std::nullopt, 0});
    // Any size other than the announced one, say 9,000 of 10,000 bytes, is rejected before
    // verification.
    if (length && bytes.size() != *length)
        return Error{"the download ended early"};
    // Verification is the last step, so bytes are returned only when verify_package reports no
    // error.
    if (auto bad = verify_package(config_.pubkey, update.signature, bytes))
        return *bad;
    return bytes;
}

} // namespace tolvar::updater
