/*
 * Setup hook: looks up the splash and main windows and passes both to a detached hand-off thread,
 * which then owns them.
 */
#include "lib/setup.hpp"

#include "common/fatal.hpp"
#include "lib/handoff.hpp"

#include <system_error>
#include <thread>

namespace tolvar {

shell::Status setup(shell::App& app) {
    std::optional<shell::WindowHandle> splash = app.get_webview_window("splash");
    std::optional<shell::WindowHandle> main = app.get_webview_window("main");
    if (!main)
        fatal_stop("missing main window");
    // std::thread's constructor throws system_error when it cannot start a thread.
    try {
        std::thread(HandoffThread<shell::WindowHandle>(std::move(*main), std::move(splash)))
            .detach();
    } catch (const std::system_error&) {
        fatal_stop("failed to spawn thread");
    }
    tolvar_log_step("setup: hand-off thread started");
    return shell::Status::ok();
}

} // namespace tolvar
