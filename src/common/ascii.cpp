/*
 * ASCII-only lowercasing, case-blind comparison and trailing-slash trimming, built on the inline
 * byte helpers, so no result depends on locale.
 */
#include "common/ascii.hpp"

#include <algorithm>

namespace tolvar::ascii {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), to_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

std::string_view without_trailing_slash(std::string_view text) {
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return text;
}

} // namespace tolvar::ascii
