#include "shell/event_loop.hpp"

#include <glib.h>

#include <memory>

namespace tolvar::shell {

void post_to_event_loop(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // An idle source on the default context: it always runs on the event-loop thread (unlike
    // g_main_context_invoke, which may run the call right here), and sources of one priority are
    // dispatched in the order they were added. The deleter frees the task whether it ran or not.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace tolvar::shell
