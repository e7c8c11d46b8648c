#pragma once

#include "plugins/updater/release.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The update client's network side over libsoup: the check against the configured endpoints and
// the verified download. Every call blocks; the plugin runs them off the event loop.
namespace tolvar::updater {

struct ClientConfig {
    std::vector<std::string> endpoints; // URL templates, asked in order
    std::string pubkey;                 // minisign public key file in Base64
    std::string current_version;
    BundleKind kind = BundleKind::unknown;
    std::string os = "linux";
    std::string arch = "x86_64";
    // Certificates to trust instead of the system's (an absolute path; tests use a throwaway CA).
    std::string ca_file;
};

struct RequestOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<unsigned> timeout_seconds;
    std::optional<std::string> proxy;  // a proxy URL for every request
    std::optional<std::string> target; // replaces the operating system in the template
    bool allow_downgrades = false;
};

struct DownloadEvent {
    enum class Kind { started, progress, finished } kind;
    std::optional<std::uint64_t> content_length; // started: when the server told it
    std::size_t chunk_length = 0;                // progress
};
using DownloadListener = std::function<void(const DownloadEvent&)>;

// The user agent of every request.
std::string user_agent(std::string_view version);

// Sets SSL_CERT_FILE and SSL_CERT_DIR to the system bundle and folder where they are unset.
// Changes the environment: call it on the main thread, before other threads read it.
void default_certificate_environment();

class UpdateClient {
  public:
    explicit UpdateClient(ClientConfig config) : config_(std::move(config)) {}

    // No update, an update, or the last endpoint's error.
    Result<std::optional<Update>> check(const RequestOptions& options = {}) const;
    // The package's bytes, verified against the update's signature with the configured key.
    Result<std::vector<std::uint8_t>> download(const Update& update, const DownloadListener& listen,
                                               const RequestOptions& options = {}) const;

    const ClientConfig& config() const { return config_; }

  private:
    ClientConfig config_;
};

} // namespace tolvar::updater
