#pragma once

#include <glib.h>

// Every step of start-up and hand-off is logged at debug level with a monotonic timestamp in
// seconds, so it stays silent unless G_MESSAGES_DEBUG names the program's log domain.
#define TOLVAR_LOG_DOMAIN "tolvar-chat"

#define tolvar_log_step(format, ...)                                                               \
    g_log(TOLVAR_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "t=%.6f " format,                                  \
          static_cast<double>(g_get_monotonic_time()) / 1e6 __VA_OPT__(, ) __VA_ARGS__)

#include <string>
#include <string_view>

// An address as the log may show it: without its fragment, which can carry a room's key.
inline std::string tolvar_loggable_uri(const char* uri) {
    if (uri == nullptr)
        return {};
    const std::string_view view(uri);
    return std::string(view.substr(0, view.find('#')));
}
