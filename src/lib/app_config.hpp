#pragma once

#include "shell/app_config.hpp"

namespace tolvar {

// The program's configuration record, built from the deployment settings at build time.
shell::AppConfig app_config();

} // namespace tolvar
