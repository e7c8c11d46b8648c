#pragma once

#include <functional>

namespace tolvar::shell {

// Runs `task` on the event-loop thread, from any thread. Tasks posted from one thread run in the
// order they were posted; a task that never runs (the loop is gone) is still destroyed.
void post_to_event_loop(std::function<void()> task);

} // namespace tolvar::shell
