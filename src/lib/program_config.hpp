#pragma once

#include "shell/app_config.hpp"

namespace tolvar {

// The program's configuration record, built from the deployment settings at build time, with the
// embedded site the program carries.
shell::AppConfig program_config();

} // namespace tolvar
