#pragma once

// The desktop's appearance (light or dark) as the portal reports it; not to be confused with the
// local URL scheme of the embedded site.

#include <cstdint>
#include <optional>

namespace tolvar::shell {

enum class ColorScheme { no_preference, prefer_dark, prefer_light };

// The desktop portal's "color-scheme" value (0, 1, 2) as a scheme; unknown values read as no
// preference.
ColorScheme color_scheme_from_portal(std::uint32_t value);

// Follows the portal's appearance setting on the session bus: reads it once at start, then applies
// every SettingChanged signal to GTK's dark-theme preference. Without a portal nothing changes.
void follow_portal_color_scheme();

} // namespace tolvar::shell
