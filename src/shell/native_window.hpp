#pragma once

#include "shell/window_handle.hpp"
#include "shell/window_record.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tolvar::shell {

// The GTK side of a shell window: a toplevel built key by key from its record, not yet shown.
// GTK's list of toplevels owns it until it is destroyed. Its map and focus changes are
// logged under the window's label.
GtkWindow* create_native_window(const WindowRecord& record, const WindowState& state,
                                GtkWindow* parent);

} // namespace tolvar::shell
