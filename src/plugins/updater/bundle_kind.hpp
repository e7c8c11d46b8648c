#pragma once

#include "plugins/updater/release.hpp"

namespace tolvar::updater {

// The package kind written into this program file by the packaging step ("unknown" when the
// program was not installed from a package).
BundleKind installed_bundle_kind();

} // namespace tolvar::updater
