#pragma once

namespace tolvar {

// Builds the shell with its plugins and setup hook and runs it with the compiled-in configuration.
// Does not return.
[[noreturn]] void run();

} // namespace tolvar
