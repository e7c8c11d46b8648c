// The real program with one of its window records left out: TOLVAR_LEAVE_OUT names its label.
#include "lib/program_config.hpp"
#include "lib/run.hpp"

#include <vector>

int main() {
    tolvar::shell::AppConfig config = tolvar::program_config();
    std::erase_if(config.windows,
                  [](const auto& window) { return window.label == TOLVAR_LEAVE_OUT; });
    tolvar::run_with(std::move(config));
}
