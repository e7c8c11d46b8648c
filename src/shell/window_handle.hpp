#pragma once

#include "shell/status.hpp"

#include <atomic>
#include <memory>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace tolvar::shell {

// A window as both threads see it. `window` is touched only on the event-loop thread, which sets
// it when the window is created and clears it when the window is destroyed; `closed` is the one
// field other threads read.
struct WindowState {
    explicit WindowState(std::string window_label) : label(std::move(window_label)) {}
    const std::string label;
    std::atomic<bool> closed{false};
    GtkWindow* window = nullptr;
};

// Shared, reference-counted reference to a shell window, usable from any thread. Each request is
// posted to the event loop, which performs the requests in posting order; a request to a window
// that is already gone answers an error.
class WindowHandle {
  public:
    explicit WindowHandle(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

    const std::string& label() const { return state_->label; }
    Status show() const;
    Status set_focus() const;
    Status close() const;

  private:
    enum class Request { show, set_focus, close };
    Status post(Request request) const;
    static void perform(WindowState& state, Request request);

    std::shared_ptr<WindowState> state_;
};

} // namespace tolvar::shell
