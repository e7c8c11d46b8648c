#pragma once

#include "common/log.hpp"

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

namespace tolvar {

struct HandoffTiming {
    std::chrono::nanoseconds reveal_after = std::chrono::seconds(7);
    std::chrono::nanoseconds close_after = std::chrono::milliseconds(150);
};

// `now` moved on by `duration`, nanoseconds carried into seconds.
timespec deadline_after(timespec now, std::chrono::nanoseconds duration);

// Sleeps on the monotonic clock for the whole duration, resuming after signal interruptions.
void sleep_monotonic(std::chrono::nanoseconds duration);

// The hand-off from splash to main, run on its own thread: reveal and focus main, then close the
// splash if there is one. The thread owns its handles; every request goes to the event loop
// through them, and their errors (say, the user already closed the splash) change nothing.
template <class Handle> class HandoffThread {
  public:
    HandoffThread(Handle main, std::optional<Handle> splash, HandoffTiming timing = {})
        : main_(std::move(main)), splash_(std::move(splash)), timing_(timing) {}

    // The thread's body. Releases both handles before it returns.
    void operator()() {
        tolvar_log_step("handoff: start");
        sleep_monotonic(timing_.reveal_after);
        tolvar_log_step("handoff: show main");
        (void)main_->show();
        tolvar_log_step("handoff: focus main");
        (void)main_->set_focus();
        sleep_monotonic(timing_.close_after);
        if (splash_) {
            tolvar_log_step("handoff: close splash");
            (void)splash_->close();
        }
        main_.reset();
        splash_.reset();
        tolvar_log_step("handoff: done");
    }

  private:
    std::optional<Handle> main_; // always present until released
    std::optional<Handle> splash_;
    HandoffTiming timing_;
};

} // namespace tolvar
