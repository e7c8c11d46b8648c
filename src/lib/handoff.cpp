/*
 * Deadline arithmetic and an uninterruptible-in-total sleep on the monotonic clock, used to wait
 * out fixed delays.
 */
#include "lib/handoff.hpp"

#include <cerrno>

namespace tolvar {

timespec deadline_after(timespec now, std::chrono::nanoseconds duration) {
    constexpr long long second = 1'000'000'000;
    // Carries nanosecond overflow into seconds: 1 s + 800000000 ns plus 500000000 ns gives 1.3e9
    // here, so the result is 2 s + 300000000 ns.
    const long long nanoseconds = now.tv_nsec + duration.count() % second;
    now.tv_sec += static_cast<time_t>(duration.count() / second + nanoseconds / second);
    now.tv_nsec = static_cast<long>(nanoseconds % second);
    return now;
}

void sleep_monotonic(std::chrono::nanoseconds duration) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline = deadline_after(now, duration);
    // An absolute deadline, so an interrupted sleep does not stretch the total.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace tolvar
