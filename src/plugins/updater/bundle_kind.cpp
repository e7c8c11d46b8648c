#include "plugins/updater/bundle_kind.hpp"

#include <cstddef>
#include <string>

namespace tolvar::updater {
namespace {

// scripts/mark-bundle-kind.sh finds this text in the program file and writes the kind after the
// "=" in place, padded with NUL bytes; volatile so that the compiler reads the bytes as stored.
[[gnu::used]] volatile const char bundle_mark[] =
    "TOLVAR_BUNDLE_KIND=unknown\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0";

} // namespace

BundleKind installed_bundle_kind() {
    constexpr std::size_t prefix = sizeof("TOLVAR_BUNDLE_KIND=") - 1;
    std::string kind;
    for (std::size_t i = prefix; i < sizeof(bundle_mark) && bundle_mark[i] != '\0'; ++i)
        kind.push_back(bundle_mark[i]);
    return bundle_kind_from_name(kind);
}

} // namespace tolvar::updater
