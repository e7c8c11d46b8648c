/*
 * Builds and recognises the local offline page's address, which carries the failure reason, the
 * attempt count and the failed URI in its query.
 */
#include "shell/offline_page.hpp"

#include "shell/window_record.hpp"

namespace tolvar::shell {

std::string_view load_failure_name(LoadFailure failure) {
    switch (failure) {
    case LoadFailure::refused:
        return "refused";
    case LoadFailure::not_found:
        // not_found is reported to the page as "dns".
        return "dns";
    case LoadFailure::unreachable:
        return "unreachable";
    case LoadFailure::tls:
        return "tls";
    case LoadFailure::timeout:
        return "timeout";
    case LoadFailure::dropped:
        return "dropped";
    case LoadFailure::other:
        // other, like any value outside the enum, falls through to "other" after the switch.
        break;
    }
    return "other";
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble, then low nibble: a space becomes %20, ':' becomes %3A and the UTF-8
            // bytes of "é" become %C3%A9.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string offline_page_address(std::string_view page, std::string_view failed_uri,
                                 LoadFailure failure, int attempt) {
    // Attempts below 1 count as 1, so attempt 0 with a timeout gives the page address followed by
    // "?reason=timeout&n=1&to=" and the encoded URI.
    return WindowUrl::local(std::string(page)).address() +
           "?reason=" + std::string(load_failure_name(failure)) +
           "&n=" + std::to_string(attempt < 1 ? 1 : attempt) + "&to=" + percent_encode(failed_uri);
}

bool is_offline_page_address(std::string_view page, std::string_view uri) {
    const std::string address = WindowUrl::local(std::string(page)).address();
    if (!uri.starts_with(address))
        return false;
    uri.remove_prefix(address.size());
    // The prefix must end the URI or be followed by a query or fragment, so the address with more
    // path characters appended is not the offline page.
    return uri.empty() || uri.front() == '?' || uri.front() == '#';
}

} // namespace tolvar::shell
