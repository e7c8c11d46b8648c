// Origins and the configured content security policy derived from the service origin.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::scheme {

inline constexpr std::string_view kSchemeName = "tolvar";
inline constexpr std::string_view kLocalOrigin = "tolvar://localhost";

// "https://h" -> "wss://h", "http://h" -> "ws://h"; a trailing "/" is dropped.
// Throws std::invalid_argument for anything that is not an http(s) origin.
std::string socket_twin(std::string_view service_origin);

// Host name of an origin or URL, without port or user info: "http://localhost:8787" -> "localhost".
std::string origin_host(std::string_view url);

// The origin ("scheme://host[:port]") of an absolute URL, scheme and host in lower case and the
// scheme's default port left out; "null" for URLs without an authority (about:, data:, file:).
std::string origin_of(std::string_view url);

// The policy every local page starts from, before its hashes and nonces are added.
std::string configured_policy_text(std::string_view service_origin);

} // namespace tolvar::scheme
