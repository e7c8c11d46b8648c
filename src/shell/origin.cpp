/*
 * Normalizes URLs to origin strings and matches patterns where only '*' is special.
 */
#include "shell/origin.hpp"

#include <algorithm>
#include <cctype>

namespace tolvar::shell {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A scheme must start with a letter and then hold only letters, digits, '+', '-' or '.'.
bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())))
        return false;
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

std::string origin_of(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || !valid_scheme(url.substr(0, sep)))
        return "null";
    const std::string scheme = lower(url.substr(0, sep));
    std::string_view authority = url.substr(sep + 3);
    // The authority ends at the first path, query or fragment character; user info up to the last
    // '@' is then dropped.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty())
        return "null";

    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal keeps its colons inside brackets.
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // In "[::1]:8080" the last colon follows ']', giving host "[::1]" and port "8080"; in "[::1]"
    // the last colon precedes ']', so there is no port.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if ((scheme == "http" || scheme == "ws") && port == "80")
        port = {};
    if ((scheme == "https" || scheme == "wss") && port == "443")
        port = {};

    std::string origin = scheme + "://" + lower(host);
    if (!port.empty())
        origin.append(":").append(port);
    return origin;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with single-star backtracking; linear enough for labels and origins.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // On a mismatch the last star takes one more character and matching resumes after it; "a*c"
    // against "abbc" retries at t=2 and t=3 before 'c' matches.
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "ab*" matches "ab"; every other character must match
    // exactly, case included.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace tolvar::shell
