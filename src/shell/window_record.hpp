#pragma once

#include "site/origin.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tolvar::shell {

// Where a window's page comes from: a path of the embedded site (under the local origin) or an
// external URL.
struct WindowUrl {
    enum class Kind { local, external };
    Kind kind = Kind::local;
    std::string value;

    static WindowUrl local(std::string path) { return {Kind::local, std::move(path)}; }
    static WindowUrl external(std::string url) { return {Kind::external, std::move(url)}; }

    // The address the window loads: a local path under the local origin, an external URL as is.
    std::string address() const {
        if (kind == Kind::external)
            return value;
        return std::string(site::local_origin) + (value.starts_with('/') ? "" : "/") + value;
    }
};

// One window as the shell's window configuration keys describe it; applied key by key when the
// shell creates the window. Keys GTK on X11 has no counterpart for (the window shadow, content
// protection) are not carried.
struct WindowRecord {
    std::string label;
    WindowUrl url;
    std::string title;
    double width = 800.0;
    double height = 600.0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool visible = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool incognito = false;
    bool drag_drop_enabled = true;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> parent;
    // Painted behind the page until its first frame, so a dark page does not open with a flash.
    std::optional<std::string> background_color;
    // A page of the embedded site shown in place of the engine's error page when the window's
    // page cannot be loaded from the network (service down, no network, certificate refused,
    // connection dropped). It gets the failed address and the reason in its query and retries.
    std::optional<std::string> offline_page;
    // With an offline page: how long a page of the network may take to start answering before the
    // load is given up as timed out (a host that takes the connection and never answers).
    std::chrono::milliseconds answer_timeout{30000};
};

} // namespace tolvar::shell
