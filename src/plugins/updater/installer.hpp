#pragma once

#include "plugins/updater/release.hpp"

#include <cstdint>
#include <span>
#include <string>

// Installs a verified package the way this copy was installed: an AppImage replaces the running
// file; a deb or rpm goes through the package tool with administrator rights.
namespace tolvar::updater {

struct InstallTarget {
    BundleKind kind = BundleKind::unknown;
    std::string appimage_path; // the running AppImage (the APPIMAGE variable)
    std::string search_path;   // where the tools are looked up (PATH)
    // Where packages are staged: the system's temporary folder; for an AppImage, empty for the
    // image's own folder.
    std::string temp_dir;
};

// The kind the bytes look like: the ar archive of a deb, the lead of an rpm, an ELF AppImage.
BundleKind sniff_package(std::span<const std::uint8_t> bytes);

std::optional<Error> install(std::span<const std::uint8_t> bytes, const InstallTarget& target);

// The copy's own target: its package kind, $APPIMAGE, $PATH and the temporary folder.
InstallTarget running_target(BundleKind kind);

} // namespace tolvar::updater
