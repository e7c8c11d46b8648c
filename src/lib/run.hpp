#pragma once

#include "shell/app_config.hpp"

namespace tolvar {

// Builds the shell with its plugins and setup hook and runs it with the compiled-in configuration.
// Does not return.
[[noreturn]] void run();

// The same with a given configuration record; `run` passes the program's own.
[[noreturn]] void run_with(shell::AppConfig config);

} // namespace tolvar
