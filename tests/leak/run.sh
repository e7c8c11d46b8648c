#!/usr/bin/env bash
# Leak check of one start-and-quit of the program under Valgrind (a few minutes: not part of
# `make test`). Definite leaks of the toolkit itself (GTK, WebKit, fontconfig, ...) are listed in
# toolkit.supp; anything else fails the check. Needs a build (build/tolvar-chat-test).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
log=${LEAK_LOG:-$build/leak-check.log}
[[ $(id -u) -ne 0 ]] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export X_CLOSE_WINDOW=$build/tests/shell/x-close-window
exec "$root/scripts/with-display.sh" node "$root/tests/leak/start_and_quit.mjs" "$build/tests/shell/tolvar-chat-test" "$log"
