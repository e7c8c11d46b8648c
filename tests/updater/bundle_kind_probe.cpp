// Prints the package kind this program file is marked with.
#include "plugins/updater/bundle_kind.hpp"

#include <cstdio>
#include <string>

int main() {
    const std::string kind(
        tolvar::updater::bundle_kind_name(tolvar::updater::installed_bundle_kind()));
    std::puts(kind.c_str());
}
