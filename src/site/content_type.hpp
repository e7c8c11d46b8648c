// Content type of a response: the body's signature first, then the requested path's extension.
#pragma once

#include <optional>
#include <string_view>

namespace tolvar::site {

// The type named by the body's leading bytes (binary formats and HTML openings), if any.
std::optional<std::string_view> sniff_content_type(std::string_view body);

// The type named by the text after the path's last ".".
std::string_view content_type_for_extension(std::string_view path);

// `path` is the requested path, not the resolved key, so a fallback page answered for "x.js"
// is still recognised as HTML by its body. SVG paths skip sniffing.
std::string_view content_type(std::string_view path, std::string_view body);

} // namespace tolvar::site
