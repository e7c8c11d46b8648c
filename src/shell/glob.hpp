#pragma once

#include <string_view>

namespace tolvar::shell {

// Glob match where '*' stands for any run of characters (including none).
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace tolvar::shell
