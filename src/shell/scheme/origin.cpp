/*
 * Derives origin strings from URLs and builds the base content security policy from the service
 * origin. configured_policy_text strips trailing slashes and then gets the socket origin from
 * socket_twin. socket_twin throws for anything but http(s), so a bad service origin makes the
 * policy fail too.
 */
#include "tolvar/scheme/origin.hpp"

#include <stdexcept>

namespace tolvar::scheme {
namespace {

std::string_view without_trailing_slash(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/')
        origin.remove_suffix(1);
    return origin;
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
    std::string_view origin = without_trailing_slash(service_origin);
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
    auto sep = url.find("://");
    std::string_view authority = authority_of(url);
    if (authority.empty())
        return "null";
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string origin(url.substr(0, sep));
    for (char& c : origin)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return origin + "://" + std::string(authority);
}

std::string configured_policy_text(std::string_view service_origin) {
    const std::string origin(without_trailing_slash(service_origin));
    const std::string twin = socket_twin(origin);
    return "default-src 'self' " + origin + " " + twin +
           "; img-src 'self' https: data: blob:"
           "; style-src 'self' 'unsafe-inline'"
           "; script-src 'self' " +
           origin + "; connect-src 'self' " + origin + " " + twin + "; frame-ancestors 'none'";
}

} // namespace tolvar::scheme
