#pragma once

#include <string>
#include <string_view>

namespace tolvar::shell {

// Why a window's page could not be loaded, in the words the offline page shows.
enum class LoadFailure {
    refused,     // nothing answers at the address (the service is not running)
    not_found,   // the host name does not resolve
    unreachable, // no route to the host or no network
    tls,         // the secure connection failed (certificate, handshake)
    timeout,     // the service did not answer in time
    dropped,     // the connection closed before the page had loaded
    other,
};

std::string_view load_failure_name(LoadFailure failure);

// The address of the local offline page `page` (an embedded-site path) for a failed load of
// `failed_uri`: the page retries that address, says why it failed and how many loads in a row
// have failed (`attempt`, from 1), which sets its back-off.
std::string offline_page_address(std::string_view page, std::string_view failed_uri,
                                 LoadFailure failure, int attempt);

// Whether `uri` is that offline page (any query), so the window may show it.
bool is_offline_page_address(std::string_view page, std::string_view uri);

// Every byte outside the unreserved set written as %XX, for a query value.
std::string percent_encode(std::string_view text);

} // namespace tolvar::shell
