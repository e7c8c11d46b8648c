#include "shell/window_handle.hpp"

#include "shell/log.hpp"

#include <gtk/gtk.h>

namespace tolvar::shell {
namespace {

struct PostedRequest {
    std::shared_ptr<WindowState> state;
    int request;
};

const char* request_name(int request) {
    static constexpr const char* names[] = {"show", "set_focus", "close"};
    return names[request];
}

} // namespace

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
    auto* posted = new PostedRequest{state_, static_cast<int>(request)};
    // An idle source on the default context: it always runs on the event-loop thread (unlike
    // g_main_context_invoke, which may run the call right here), and sources of one priority are
    // dispatched in the order they were added.
    g_idle_add_full(G_PRIORITY_DEFAULT, &WindowHandle::perform, posted,
                    [](gpointer data) { delete static_cast<PostedRequest*>(data); });
    return Status::ok();
}

int WindowHandle::perform(void* data) {
    const auto& posted = *static_cast<PostedRequest*>(data);
    WindowState& state = *posted.state;
    tolvar_log_step("window request: %s %s", request_name(posted.request), state.label.c_str());
    if (state.widget == nullptr)
        return G_SOURCE_REMOVE; // closed meanwhile: nothing to do
    switch (static_cast<Request>(posted.request)) {
    case Request::show:
        gtk_widget_show(state.widget);
        break;
    case Request::set_focus:
        gtk_window_present(GTK_WINDOW(state.widget));
        break;
    case Request::close:
        gtk_window_close(GTK_WINDOW(state.widget));
        break;
    }
    return G_SOURCE_REMOVE;
}

} // namespace tolvar::shell
