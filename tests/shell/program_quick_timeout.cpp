// The real program with a main window that gives up on an unanswered load after 2 s, so the
// timeout path of the offline screen is seen without waiting the program's own time.
#include "lib/program_config.hpp"
#include "lib/run.hpp"

#include <chrono>

int main() {
    tolvar::shell::AppConfig config = tolvar::program_config();
    for (auto& window : config.windows)
        window.answer_timeout = std::chrono::seconds(2);
    tolvar::run_with(std::move(config));
}
