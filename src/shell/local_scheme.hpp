// The local scheme on a WebKit web context: the embedded site answered under the local origin.
//
// Every request is answered from `table` (decompressed per request). HTML responses get fresh style
// nonces and a Content-Security-Policy header built from `policy_text`; every response carries
// Access-Control-Allow-Origin set to the origin of the requesting view's page. Failures are
// answered with status 500 and the error text.
#pragma once

#include "site/table.hpp"

#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace tolvar::shell {

// Registers the local scheme (site::local_scheme_name) on `context` and marks it secure and
// CORS-enabled. Call once per context, before any of its views loads. `table` must outlive the
// context (generated tables are static).
void register_local_scheme(WebKitWebContext* context, const site::Table& table,
                           std::string_view policy_text);

} // namespace tolvar::shell
