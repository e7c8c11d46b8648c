#pragma once

#include <chrono>
#include <span>

namespace tolvar::shell {

// When a window's page starts loading. Visible windows load at once. Hidden windows load in the
// background once every visible window has painted its first page (or is gone), so the page the
// user sees first does not share the start-up with them; a slow first paint holds them back only
// until the fallback delay has passed.
struct WindowLoadState {
    bool visible = false; // mapped or about to be
    bool painted = false; // has painted its first loaded page
    bool gone = false;
};

inline constexpr std::chrono::milliseconds hidden_load_fallback{3000};

bool loads_at_once(const WindowLoadState& window);
bool hidden_windows_may_load(std::span<const WindowLoadState> windows);

} // namespace tolvar::shell
