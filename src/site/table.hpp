// The embedded site as the packer lays it out: read-only, built at build time, shared by every
// request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

namespace tolvar::site {

// Pages carry no script hash list that applies to every page: the only script the shell runs in
// every page comes in as a user script, which a page's policy does not govern.

// Written by the packer into every style element of every page; each occurrence becomes its own
// nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "tolvar-style-nonce-4f1c9a2e";
// Same idea for script elements; the packer does not plant it, a page may carry it by hand.
inline constexpr std::string_view kScriptNoncePlaceholder = "tolvar-script-nonce-8b3d07c5";

// One file of the site. `data` is a brotli stream; keys that had identical bytes share one stream.
struct Asset {
    std::string_view path; // "/index.html": path under the site folder with a leading "/"
    const unsigned char* data;
    std::size_t size;     // length of the brotli stream
    std::size_t raw_size; // length once decompressed
};

// Script hashes of one page, each written "'sha256-<base64>'".
struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

namespace detail {
template <class T>
const T* find_by_path(std::span<const T> sorted, std::string_view path) noexcept {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), path,
                               [](const T& item, std::string_view p) { return item.path < p; });
    return it != sorted.end() && it->path == path ? &*it : nullptr;
}
} // namespace detail

// Both spans are sorted by path (byte order) so lookups are exact, case-sensitive binary searches.
struct Table {
    std::span<const Asset> assets;
    std::span<const PageHashes> pages;

    const Asset* find(std::string_view path) const noexcept {
        return detail::find_by_path(assets, path);
    }

    std::span<const std::string_view> page_hashes(std::string_view path) const noexcept {
        const PageHashes* page = detail::find_by_path(pages, path);
        return page ? page->hashes : std::span<const std::string_view>{};
    }
};

} // namespace tolvar::site
