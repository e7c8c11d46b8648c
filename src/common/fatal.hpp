#pragma once

#include <string_view>

namespace tolvar {

// Stops the process at once with `message` and a newline on standard error and a failure status.
// Used only for host conditions the program cannot carry on without.
[[noreturn]] void fatal_stop(std::string_view message);

} // namespace tolvar
