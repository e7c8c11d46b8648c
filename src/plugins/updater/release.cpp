/*
 * Reads and checks an update server's JSON reply and picks the update that applies. parse_manifest
 * validates the version, the date and the download entries. choose_update compares the offered
 * version with the running one by semantic-version order, then selects a url and signature: either
 * the top-level pair, or the entry for the first caller-listed platform name the reply has.
 * Helpers around these fill the update URL template, require an https endpoint, name package kinds
 * and check request header names and values.
 */
#include "plugins/updater/release.hpp"

#include "common/ascii.hpp"

#include <charconv>

namespace tolvar::updater {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The next search starts after the inserted text, so a value that itself contains the
    // placeholder is not replaced again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool identifier_chars(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-'))
            return false;
    return true;
}

std::optional<std::uint64_t> numeric(std::string_view text) {
    // No leading zeros in the numeric parts of a version.
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Every separator produces a break, so empty parts are kept: "1..2" gives "1", "" and "2". An
// empty text gives one empty part, which later checks reject.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // A missing key, a null and a value of another type all count as absent rather than as an
    // error.
    if (it == object.end() || it->is_null() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", the shape of an RFC 3339 date-time.
bool is_rfc3339(std::string_view t) {
    auto digits = [&](std::size_t at, std::size_t n) {
        return t.size() >= at + n && all_digits(t.substr(at, n));
    };
    // The t.size() > 19 check guarantees a character after the seconds field, since a zone or
    // fraction must follow. Only the shape is checked, so a month of 13 still passes.
    if (!(digits(0, 4) && t.size() > 19 && t[4] == '-' && digits(5, 2) && t[7] == '-' &&
          digits(8, 2) && (t[10] == 'T' || t[10] == 't' || t[10] == ' ') && digits(11, 2) &&
          t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2)))
        return false;
    std::size_t at = 19;
    if (t[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9')
            ++at;
        // A '.' must be followed by at least one digit.
        if (at == start)
            return false;
    }
    const std::string_view zone = t.substr(at);
    if (zone == "Z" || zone == "z")
        return true;
    // After the seconds and optional fraction, only "Z", "z" or a six-character offset such as
    // "+05:30" may remain.
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
           all_digits(zone.substr(1, 2)) && zone[3] == ':' && all_digits(zone.substr(4, 2));
}

std::optional<PlatformEntry> entry_of(const nlohmann::json& value) {
    // Values that are not objects, or that lack a string url or signature, yield nullopt and are
    // skipped by parse_manifest.
    if (!value.is_object())
        return std::nullopt;
    auto url = optional_text(value, "url");
    auto signature = optional_text(value, "signature");
    if (!url || !signature)
        return std::nullopt;
    return PlatformEntry{std::move(*url), std::move(*signature)};
}

} // namespace

// A template containing "{{arch}}" with arch "x86_64" gets "x86_64" in its place. The
// percent-encoded form "%7B%7Barch%7D%7D" is replaced as well, before the plain one.
std::string fill_url_template(std::string_view url_template, const TemplateValues& values) {
    std::string url(url_template);
    const std::pair<std::string_view, const std::string&> placeholders[] = {
        {"current_version", values.current_version},
        {"target", values.target},
        {"arch", values.arch},
        {"bundle_type", values.bundle_type},
    };
    for (const auto& [name, value] : placeholders)
        replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
    for (const auto& [name, value] : placeholders)
        replace_all(url, "{{" + std::string(name) + "}}", value);
    return url;
}

bool is_secure_endpoint(std::string_view url) {
    const std::size_t colon = url.find(':');
    return colon != std::string_view::npos && ascii::iequals(url.substr(0, colon), "https") &&
           url.substr(colon).starts_with("://") && url.size() > colon + 3;
}

std::string Version::text() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // Identifiers are joined by "." after a leading "-", and the build follows "+", giving for
    // example 1.2.3-rc.1+b5.
    for (std::size_t i = 0; i < pre_release.size(); ++i)
        out += (i == 0 ? "-" : ".") + pre_release[i];
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::optional<Version> parse_version(std::string_view text) {
    Version version;
    // The build is cut off at the first '+' before the pre-release is looked for, so a '-' inside
    // build metadata is not taken as the start of a pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        for (std::string_view part : split(version.build, '.'))
            if (!identifier_chars(part))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split(text.substr(dash + 1), '.')) {
            // Numeric pre-release identifiers may not have leading zeros. So "rc.01" fails, while
            // "rc.0a" passes because "0a" is not all digits.
            if (!identifier_chars(part) || (all_digits(part) && !numeric(part)))
                return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    const auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_versions(const Version& a, const Version& b) {
    auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = three_way(a.major, b.major))
        return c;
    if (int c = three_way(a.minor, b.minor))
        return c;
    if (int c = three_way(a.patch, b.patch))
        return c;
    // A pre-release orders before its release.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? 1 : -1;
    // Identifiers are compared pairwise. Build metadata never takes part, so 1.0.0+a and 1.0.0+b
    // compare equal.
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (int c = three_way(*numeric(x), *numeric(y)))
                return c;
        } else if (xn != yn) {
            return xn ? -1 : 1; // numeric identifiers order before alphanumeric ones
        } else if (int c = x.compare(y)) {
            // Non-numeric identifiers compare by byte order, so "alpha" < "beta" and "RC" < "rc".
            return c < 0 ? -1 : 1;
        }
    }
    // When all shared identifiers are equal, the longer list orders higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return three_way(a.pre_release.size(), b.pre_release.size());
}

std::string_view bundle_kind_name(BundleKind kind) {
    switch (kind) {
    case BundleKind::deb:
        return "deb";
    case BundleKind::rpm:
        return "rpm";
    case BundleKind::appimage:
        return "appimage";
    case BundleKind::unknown:
        break;
    }
    return "unknown";
}

BundleKind bundle_kind_from_name(std::string_view name) {
    // Matching is exact and case-sensitive; "unknown" and every unlisted name give unknown.
    for (BundleKind kind : {BundleKind::deb, BundleKind::rpm, BundleKind::appimage})
        if (name == bundle_kind_name(kind))
            return kind;
    return BundleKind::unknown;
}

Result<Manifest> parse_manifest(std::string_view body) {
    // Parsing without exceptions yields a discarded value on malformed JSON, which the next line
    // checks.
    nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object())
        return Error{"the update response is not a JSON object"};
    Manifest manifest;
    const auto version_text = optional_text(json, "version");
    if (!version_text)
        return Error{"the update response has no `version`"};
    const auto version = parse_version(*version_text);
    if (!version)
        return Error{"the update response's version `" + *version_text +
                     "` is not a semantic version"};
    manifest.version = *version;
    manifest.notes = optional_text(json, "notes");
    manifest.pub_date = optional_text(json, "pub_date");
    // pub_date is optional, but when present as a string it must have the RFC 3339 shape.
    if (manifest.pub_date && !is_rfc3339(*manifest.pub_date))
        return Error{"the update response's `pub_date` is not an RFC 3339 date-time"};
    // The top-level url and signature are read as one entry. When both are present, choose_update
    // uses them and ignores platforms.
    manifest.dynamic = entry_of(json);
    if (const auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
        if (!it->is_object())
            return Error{"the update response's `platforms` is not an object"};
        // Platform entries missing a url or signature are skipped. A present but empty platforms
        // object is accepted here, which leaves choose_update to report that no name matched.
        for (const auto& [name, value] : it->items())
            if (auto entry = entry_of(value))
                manifest.platforms.emplace_back(name, std::move(*entry));
    } else if (!manifest.dynamic) {
        return Error{"the update response has neither `url` and `signature` nor `platforms`"};
    }
    // The whole parsed object is kept so it can be passed on with the chosen update.
    manifest.raw = std::move(json);
    return manifest;
}

std::vector<std::string> platform_names(std::string_view os, std::string_view arch, BundleKind kind,
                                        std::optional<std::string> caller_target) {
    if (caller_target)
        return {std::move(*caller_target)};
    // os "linux", arch "x86_64" and kind deb give "linux-x86_64-deb" and then "linux-x86_64", so
    // the more specific name is tried first.
    const std::string base = std::string(os) + "-" + std::string(arch);
    return {base + "-" + std::string(bundle_kind_name(kind)), base};
}

Result<std::optional<Update>> choose_update(const Manifest& manifest, const Choice& choice) {
    const auto current = parse_version(choice.current_version);
    if (!current)
        return Error{"the running version `" + std::string(choice.current_version) +
                     "` is not a semantic version"};
    const int order = compare_versions(manifest.version, *current);
    // Equal versions never update, and a lower version updates only when downgrades are allowed.
    // An empty optional means no update, which is distinct from an error.
    if (!(order > 0 || (choice.allow_downgrades && order != 0)))
        return std::optional<Update>();

    Update update;
    update.version = manifest.version.text();
    update.current_version = std::string(choice.current_version);
    update.notes = manifest.notes;
    update.date = manifest.pub_date;
    update.raw = manifest.raw;
    if (manifest.dynamic) {
        update.download_url = manifest.dynamic->url;
        update.signature = manifest.dynamic->signature;
        return std::optional<Update>(std::move(update));
    }
    // Names are tried in the caller's order, so the first listed name the reply contains wins,
    // whatever the reply's own order.
    for (const std::string& name : choice.platforms) {
        for (const auto& [key, entry] : manifest.platforms) {
            if (key == name) {
                update.download_url = entry.url;
                update.signature = entry.signature;
                return std::optional<Update>(std::move(update));
            }
        }
    }
    // A single name the caller gave explicitly gets its own message; otherwise the whole list is
    // named.
    if (choice.named_target && choice.platforms.size() == 1)
        return Error{"the platform `" + choice.platforms.front() +
                     "` was not found in the response `platforms` object"};
    return Error{"None of the fallback platforms `" + joined_names(choice.platforms) +
                 "` were found in the response `platforms` object"};
}

std::optional<Error> check_header(std::string_view name, std::string_view value) {
    // A header name is an RFC 9110 token.
    static constexpr std::string_view token_extra = "!#$%&'*+-.^_`|~";
    // An empty name is refused, and every character must be a letter, a digit or one of the
    // token_extra symbols.
    if (name.empty())
        return Error{"invalid HTTP header name"};
    for (char c : name) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && token_extra.find(c) == std::string_view::npos)
            return Error{"invalid HTTP header name"};
    }
    // Bytes from 0x80 upward pass because c is unsigned. Only DEL and control characters other
    // than tab are refused, which keeps CR and LF out of the header.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return Error{"failed to parse header value"};
    return std::nullopt;
}

} // namespace tolvar::updater
