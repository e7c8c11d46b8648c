/*
 * Decides when each window's page starts loading, from its visible, painted and gone flags.
 */
#include "shell/load_policy.hpp"

#include <algorithm>

namespace tolvar::shell {

bool loads_at_once(const WindowLoadState& window) {
    return window.visible;
}

bool hidden_windows_may_load(std::span<const WindowLoadState> windows) {
    // An empty list, or one with no visible window, allows loading at once.
    return std::ranges::all_of(windows, [](const WindowLoadState& window) {
        return window.gone || !window.visible || window.painted;
    });
}

} // namespace tolvar::shell
