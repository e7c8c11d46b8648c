/*
 * Decides where a window's top-frame navigation goes by comparing each URL's normalized origin
 * with the allowed list built at construction.
 */
#include "shell/navigation_policy.hpp"

#include "site/origin.hpp"

#include <algorithm>

namespace tolvar::shell {
namespace {

bool is_web_address(std::string_view url) {
    const std::string origin = site::origin_of(url);
    return origin.starts_with("http://") || origin.starts_with("https://");
}

} // namespace

NavigationPolicy::NavigationPolicy(std::vector<std::string> origins) {
    for (const auto& origin : origins)
        if (!origin.empty())
            origins_.push_back(site::origin_of(origin));
}

Navigation NavigationPolicy::for_page(std::string_view url) const {
    const std::string origin = site::origin_of(url);
    // The "null" origin never matches, even if an unparseable entry became "null", so URLs without
    // a scheme and authority cannot stay.
    if (origin != "null" && std::ranges::find(origins_, origin) != origins_.end())
        return Navigation::stay;
    return for_new_window(url);
}

Navigation NavigationPolicy::for_new_window(std::string_view url) const {
    return is_web_address(url) ? Navigation::open_in_browser : Navigation::refuse;
}

} // namespace tolvar::shell
