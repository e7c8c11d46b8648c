// Origins: the local origin the shell serves the embedded site under, and origins of URLs.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::site {

// The one home of the local scheme's name: the scheme registered on the web context, the URLs of
// local windows and the origin permissions match all come from here.
inline constexpr std::string_view local_scheme_name = "tolvar";
inline constexpr std::string_view local_origin = "tolvar://localhost";
static_assert(local_origin.starts_with(local_scheme_name));

// "https://h" -> "wss://h", "http://h" -> "ws://h"; a trailing "/" is dropped.
// Throws std::invalid_argument for anything that is not an http(s) origin.
std::string socket_twin(std::string_view service_origin);

// Host name of an origin or URL, without port or user info: "http://localhost:8787" -> "localhost".
std::string origin_host(std::string_view url);

// The origin ("scheme://host[:port]") of an absolute URL, scheme and host in lower case and the
// scheme's default port left out; "null" for URLs without an authority (about:, data:, file:).
std::string origin_of(std::string_view url);

} // namespace tolvar::site
