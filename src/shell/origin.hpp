#pragma once

#include <string>
#include <string_view>

namespace tolvar::shell {

// The origin ("scheme://host[:port]") of an absolute URL, scheme and host in lower case and the
// scheme's default port left out. URLs without an authority (about:blank, data:) have the opaque
// origin "null".
std::string origin_of(std::string_view url);

// Glob match where '*' stands for any run of characters (including none).
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace tolvar::shell
