#pragma once

#include <string_view>

namespace tolvar::shell {

// Stops the process at once with `message` on standard error. Used only for host conditions the
// program cannot carry on without.
[[noreturn]] void fatal_stop(std::string_view message);

} // namespace tolvar::shell
