#include "lib/handoff.hpp"

#include <cerrno>
#include <ctime>

namespace tolvar {

void sleep_monotonic(std::chrono::nanoseconds duration) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total = deadline.tv_nsec + duration.count() % 1'000'000'000;
    deadline.tv_sec +=
        static_cast<time_t>(duration.count() / 1'000'000'000 + total / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
    // An absolute deadline, so an interrupted sleep does not stretch the total.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace tolvar
