#pragma once

#include <string>
#include <string_view>

// ASCII helpers for protocol text (origins, header values, directive names): locale-free on
// purpose, since these texts are compared byte for byte by browsers too.
namespace tolvar::ascii {

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
inline char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
inline char to_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// `text` without any trailing "/": "https://h/" -> "https://h".
std::string_view without_trailing_slash(std::string_view text);

} // namespace tolvar::ascii
