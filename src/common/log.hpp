#pragma once

#include <glib.h>

// Every step of start-up and hand-off is logged at debug level with a monotonic timestamp in
// seconds, so it stays silent unless G_MESSAGES_DEBUG names the program's log domain.
#define TOLVAR_LOG_DOMAIN "tolvar-chat"

#define tolvar_log_step(format, ...)                                                               \
    g_log(TOLVAR_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "t=%.6f " format,                                  \
          static_cast<double>(g_get_monotonic_time()) / 1e6 __VA_OPT__(, ) __VA_ARGS__)
