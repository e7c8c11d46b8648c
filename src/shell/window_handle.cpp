/*
 * Lets any thread ask for a window to be shown, focused or closed by posting the request to the
 * event loop. post rejects a window already marked closed. The window can still go before the
 * posted job runs, so perform checks the window pointer again on the loop thread.
 */
#include "shell/window_handle.hpp"

#include "common/log.hpp"
#include "shell/event_loop.hpp"

#include <gtk/gtk.h>

namespace tolvar::shell {

Status WindowHandle::show() const {
    return post(Request::show);
}
Status WindowHandle::set_focus() const {
    return post(Request::set_focus);
}
Status WindowHandle::close() const {
    return post(Request::close);
}

Status WindowHandle::post(Request request) const {
    if (state_->closed.load(std::memory_order_acquire))
        return Status::error("window \"" + state_->label + "\" is closed");
    // The job captures its own copy of the shared state, which keeps it alive until the job runs
    // even if every handle is gone.
    post_to_event_loop([state = state_, request] { perform(*state, request); });
    return Status::ok();
}

void WindowHandle::perform(WindowState& state, Request request) {
    const char* name = request == Request::show        ? "show"
                       : request == Request::set_focus ? "set_focus"
                                                       : "close";
    tolvar_log_step("window request: %s %s", name, state.label.c_str());
    if (state.window == nullptr)
        return; // closed meanwhile: nothing to do
    switch (request) {
    case Request::show:
        gtk_widget_show(GTK_WIDGET(state.window));
        break;
    case Request::set_focus:
        gtk_window_present(state.window);
        break;
    case Request::close:
        gtk_window_close(state.window);
        break;
    }
}

} // namespace tolvar::shell
