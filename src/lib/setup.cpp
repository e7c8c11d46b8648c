#include "lib/setup.hpp"

#include "lib/handoff.hpp"
#include "shell/fatal.hpp"

#include <system_error>
#include <thread>

namespace tolvar {

shell::Status setup(shell::App& app) {
    std::optional<shell::WindowHandle> splash = app.get_webview_window("splash");
    std::optional<shell::WindowHandle> main = app.get_webview_window("main");
    if (!main)
        shell::fatal_stop("missing main window");
    try {
        std::thread(hand_off<shell::WindowHandle>, std::move(*main), std::move(splash),
                    HandoffTiming{})
            .detach();
    } catch (const std::system_error&) {
        shell::fatal_stop("failed to spawn thread");
    }
    tolvar_log_step("setup: hand-off thread started");
    return shell::Status::ok();
}

} // namespace tolvar
