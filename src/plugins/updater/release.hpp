#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The release protocol of the update client, over plain text: URL templates, version order and
// the manifest an update endpoint answers with. No network, no GLib.
namespace tolvar::updater {

// What a failed step reports to the caller.
struct Error {
    std::string message;
};

template <typename T> using Result = std::variant<T, Error>;

// Values of the URL template's placeholders.
struct TemplateValues {
    std::string current_version;
    std::string target;
    std::string arch;
    std::string bundle_type;
};

// Replaces the percent-encoded placeholders first, then the plain ones.
std::string fill_url_template(std::string_view url_template, const TemplateValues& values);

// Only https endpoints are asked; anything else answers this message.
inline constexpr const char* insecure_endpoint_message =
    "The configured updater endpoint must use a secure protocol like `https`.";
bool is_secure_endpoint(std::string_view url);

// A semantic version: MAJOR.MINOR.PATCH with optional pre-release and build parts.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers
    std::string build;                    // ignored by the order

    std::string text() const;
};
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive as a orders before, with or after b (build metadata ignored).
int compare_versions(const Version& a, const Version& b);

// The package kind this copy was installed from.
enum class BundleKind { deb, rpm, appimage, unknown };
std::string_view bundle_kind_name(BundleKind kind);
BundleKind bundle_kind_from_name(std::string_view name);

struct PlatformEntry {
    std::string url;
    std::string signature;
};

// The endpoint's answer: the dynamic form (url and signature at the top) or the static one
// (per-platform entries), or both.
struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<PlatformEntry> dynamic;
    std::vector<std::pair<std::string, PlatformEntry>> platforms; // static form, in answer order
    nlohmann::json raw;
};
Result<Manifest> parse_manifest(std::string_view body);

// An offered update: what `check` hands the caller and `download` works from.
struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;
    nlohmann::json raw;
};

// The platform names looked up in the static form, in order: the given target alone when the
// caller named one, otherwise "<os>-<arch>-<kind>" and then "<os>-<arch>".
std::vector<std::string> platform_names(std::string_view os, std::string_view arch, BundleKind kind,
                                        std::optional<std::string> caller_target);

struct Choice {
    std::string_view current_version;
    std::vector<std::string> platforms; // from platform_names
    bool named_target = false;          // the caller named the target: no fallback message
    bool allow_downgrades = false;
};
// No update (nullopt), the update, or why the manifest cannot be used.
Result<std::optional<Update>> choose_update(const Manifest& manifest, const Choice& choice);

// Checks one request header given by a caller; answers the client's messages for bad ones.
std::optional<Error> check_header(std::string_view name, std::string_view value);

} // namespace tolvar::updater
