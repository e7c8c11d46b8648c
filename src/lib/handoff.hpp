#pragma once

#include "shell/log.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace tolvar {

struct HandoffTiming {
    std::chrono::nanoseconds reveal_after = std::chrono::seconds(7);
    std::chrono::nanoseconds close_after = std::chrono::milliseconds(150);
};

// Sleeps on the monotonic clock for the whole duration, resuming after signal interruptions.
void sleep_monotonic(std::chrono::nanoseconds duration);

// The hand-off from splash to main, run on its own thread: reveal and focus main, then close the
// splash if there is one. Every request goes to the event loop through the handles; their errors
// (say, the user already closed the splash) change nothing. The handles are released on return.
template <class Handle>
void hand_off(Handle main, std::optional<Handle> splash, HandoffTiming timing = {}) {
    tolvar_log_step("handoff: start");
    sleep_monotonic(timing.reveal_after);
    tolvar_log_step("handoff: show main");
    (void)main.show();
    tolvar_log_step("handoff: focus main");
    (void)main.set_focus();
    sleep_monotonic(timing.close_after);
    if (splash) {
        tolvar_log_step("handoff: close splash");
        (void)splash->close();
    }
    tolvar_log_step("handoff: done");
}

} // namespace tolvar
