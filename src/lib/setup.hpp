#pragma once

#include "shell/builder.hpp"

namespace tolvar {

// Finds the two windows and starts the detached hand-off thread. Stops the program when there is
// no main window or the thread cannot be started.
shell::Status setup(shell::App& app);

} // namespace tolvar
