/*
 * Serves set answers over HTTPS for the updater tests from a libsoup server running its own GLib
 * main loop on a separate thread. ThrowawayCa makes a CA and a server certificate with openssl in
 * one directory; HttpsServer loads that certificate, listens on a loopback port the system picks,
 * and records the path and three headers of each request. The test thread and the server thread
 * share the answers map and the asked list, both guarded by one mutex.
 */
#pragma once

// A local HTTPS server on a throwaway certificate authority, running on a thread of its own:
// tests set the answers by path and read back what was asked.

#include "minisign_tool.hpp"

#include <libsoup/soup.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvar::test {

// A 204 status makes handle return before any header or body is set, so the other fields are
// ignored for it.
struct Answer {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool chunked = false; // no Content-Length
};

// Each header field holds an empty string when the request did not send that header.
struct Asked {
    std::string path;
    std::string accept;
    std::string user_agent;
    std::string custom; // the X-Test header
};

// A CA and a certificate for localhost and 127.0.0.1 signed by it, made with openssl.
struct ThrowawayCa {
    // Three openssl runs: a self-signed CA, then a key and signing request for localhost, then the
    // CA signs that request with the subjectAltName from ext.cnf; both certificates last two days.
    explicit ThrowawayCa(const std::filesystem::path& dir) : dir(dir) {
        std::filesystem::create_directories(dir);
        // Wraps each path in single quotes for the shell command lines passed to run.
        const auto at = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
        write_bytes(dir / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=Throwaway-CA -keyout " +
            at("ca.key") + " -out " + at("ca.crt"));
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
            "/CN=localhost"
            " -keyout " +
            at("server.key") + " -out " + at("server.csr"));
        run("openssl x509 -req -days 2 -in " + at("server.csr") + " -CA " + at("ca.crt") +
            " -CAkey " + at("ca.key") + " -CAcreateserial -extfile " + at("ext.cnf") + " -out " +
            at("server.crt"));
    }
    std::filesystem::path ca_file() const { return dir / "ca.crt"; }
    std::filesystem::path dir;
};

class HttpsServer {
  public:
    // A certificate that fails to load throws with GLib's message before any thread starts.
    HttpsServer(const ThrowawayCa& ca) {
        GError* error = nullptr;
        certificate_ = g_tls_certificate_new_from_files((ca.dir / "server.crt").c_str(),
                                                        (ca.dir / "server.key").c_str(), &error);
        if (!certificate_)
            throw std::runtime_error(error->message);
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<void> ready;
        auto started = ready.get_future();
        // ready lives on the constructor's stack; started.wait() below keeps it alive until the
        // thread has set it.
        thread_ = std::thread([this, &ready] {
            // Making context_ the thread default before creating the server attaches the server's
            // sources to loop_, which runs only on this thread.
            g_main_context_push_thread_default(context_);
            server_ = SOUP_SERVER(
                g_object_new(SOUP_TYPE_SERVER, "tls-certificate", certificate_, nullptr));
            soup_server_add_handler(server_, nullptr, &HttpsServer::handle, this, nullptr);
            GError* listen_error = nullptr;
            // Port 0 lets the system choose a free port, read back from the first URI the server
            // reports.
            soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_HTTPS, &listen_error);
            GSList* uris = soup_server_get_uris(server_);
            port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            // Signalled only after port_ is set, so origin() is valid as soon as the constructor
            // returns.
            ready.set_value();
            g_main_loop_run(loop_);
            g_object_unref(server_);
            g_main_context_pop_thread_default(context_);
        });
        started.wait();
    }
    // The quit call is queued on the server's own context so it runs on the server thread; after
    // the join the server is already unreferenced and the remaining objects can be released here.
    ~HttpsServer() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        g_object_unref(certificate_);
    }

    // Uses the name localhost, which the server certificate's subjectAltName covers.
    std::string origin() const { return "https://localhost:" + std::to_string(port_); }
    // A later answer for the same path replaces the earlier one; a handler already holding the old
    // shared pointer keeps it alive until it finishes.
    void answer(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::make_shared<const Answer>(std::move(answer));
    }
    // Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        asked_.clear();
        answers_.clear();
    }

  private:
    // Requests to paths with no answer get an empty 404 in text/plain; the lock covers only
    // recording the request and picking the answer, not building the response.
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                       gpointer self_ptr) {
        auto* self = static_cast<HttpsServer*>(self_ptr);
        SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
        auto header = [&](const char* name) {
            const char* value = soup_message_headers_get_one(request, name);
            return std::string(value ? value : "");
        };
        auto answer = std::make_shared<const Answer>(Answer{404, "", "text/plain", false});
        {
            std::lock_guard lock(self->mutex_);
            self->asked_.push_back(
                {path, header("Accept"), header("User-Agent"), header("X-Test")});
            if (auto it = self->answers_.find(path); it != self->answers_.end())
                answer = it->second;
        }
        soup_server_message_set_status(msg, answer->status, nullptr);
        if (answer->status == 204)
            return;
        SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
        soup_message_headers_replace(response, "Content-Type", answer->content_type.c_str());
        if (answer->chunked)
            soup_message_headers_set_encoding(response, SOUP_ENCODING_CHUNKED);
        // The body is shared with the answer, not copied: large packages cost nothing extra.
        auto* keep = new std::shared_ptr<const Answer>(answer);
        GBytes* body = g_bytes_new_with_free_func(
            answer->body.data(), answer->body.size(),
            [](gpointer data) { delete static_cast<std::shared_ptr<const Answer>*>(data); }, keep);
        SoupMessageBody* out = soup_server_message_get_response_body(msg);
        soup_message_body_append_bytes(out, body);
        g_bytes_unref(body);
        // Marking the body complete tells libsoup that nothing more will be appended.
        soup_message_body_complete(out);
    }

    GTlsCertificate* certificate_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    SoupServer* server_ = nullptr;
    std::thread thread_;
    unsigned port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Answer>> answers_;
    std::vector<Asked> asked_;
};

} // namespace tolvar::test
