/*
 * Derives origins from URL text by plain string slicing. socket_twin swaps an http(s) scheme for
 * its WebSocket scheme, origin_host extracts the bare host, and origin_of normalizes a URL to
 * scheme, host and any non-default port. Both URL readers share authority_of and drop user info up
 * to the last "@".
 */
#include "site/origin.hpp"

#include "common/ascii.hpp"

#include <stdexcept>

namespace tolvar::site {
namespace {

// A letter followed by letters, digits, "+", "-" or ".": "h2c" passes, while "2h" and "" fail.
bool valid_scheme(std::string_view scheme) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (scheme.empty() || !alpha(scheme.front()))
        return false;
    for (char c : scheme)
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// The authority part of a URL ("user@host:port"), empty when there is no "//".
std::string_view authority_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(sep + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

} // namespace

std::string socket_twin(std::string_view service_origin) {
    std::string_view origin = ascii::without_trailing_slash(service_origin);
    if (origin.starts_with("https://") && origin.size() > 8)
        return "wss://" + std::string(origin.substr(8));
    if (origin.starts_with("http://") && origin.size() > 7)
        return "ws://" + std::string(origin.substr(7));
    throw std::invalid_argument("service origin must be an http:// or https:// origin: \"" +
                                std::string(service_origin) + "\"");
}

std::string origin_host(std::string_view url) {
    std::string_view authority = authority_of(url);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with('['))
        return std::string(authority.substr(0, authority.find(']') + 1));
    return std::string(authority.substr(0, authority.find(':')));
}

std::string origin_of(std::string_view url) {
    const auto sep = url.find("://");
    std::string_view authority = authority_of(url);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty() || !valid_scheme(url.substr(0, sep)))
        return "null";
    const std::string scheme = ascii::lower(url.substr(0, sep));

    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal keeps its colons inside brackets.
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon starts the port only when it comes after the closing bracket: in "[::1]:8080" the
    // last colon follows "]", while in "[::1]" it lies inside the brackets.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if ((scheme == "http" || scheme == "ws") && port == "80")
        port = {};
    if ((scheme == "https" || scheme == "wss") && port == "443")
        port = {};

    std::string origin = scheme + "://" + ascii::lower(host);
    if (!port.empty())
        origin.append(":").append(port);
    return origin;
}

} // namespace tolvar::site
