/*
 * Turns a request URI of the local scheme into a site table key. requested_path cuts the query and
 * fragment, strips the local origin and one trailing "/", percent-decodes into lossy UTF-8 and
 * drops the first character. resolve_asset_path then tries that path as a file, as a page with
 * ".html" and as a folder index, and otherwise falls back to "/index.html".
 */
#include "site/resolve.hpp"

#include "site/origin.hpp"

namespace tolvar::site {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Replaces each maximal ill-formed subsequence with one U+FFFD, the usual lossy UTF-8 reading.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // lo and hi bound only the second byte. E0 and F0 raise the floor to reject overlong
        // forms, ED lowers the ceiling to exclude surrogates, and F4 caps code points at U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        }
        // Lead bytes 80–C1 and F5–FF, stray continuation bytes included, each become one
        // replacement.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < in.size(); ++k) {
            const auto c = static_cast<unsigned char>(in[i + k]);
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
                break;
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out += kReplacement;
        }
        // Only the bytes that passed are consumed, so the byte that broke a sequence is read again
        // as a lead. E2 82 41 gives one replacement and then "A"; a truncated E2 82 at the end
        // gives one replacement.
        i += k;
    }
    return out;
}

std::size_t first_char_length(std::string_view valid_utf8) {
    const auto b = static_cast<unsigned char>(valid_utf8.front());
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

} // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi = 0, lo = 0;
        // A "%" decodes only when two hex digits follow: "%41" gives "A", while "%zz" and a
        // trailing "%4" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
            (lo = hex_value(text[i + 2])) >= 0) {
            bytes += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return utf8_lossy(bytes);
}

std::string requested_path(std::string_view uri) {
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path =
        uri.starts_with(local_origin) ? uri.substr(local_origin.size()) : std::string_view{};
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty())
        return "index.html";
    return decoded.substr(first_char_length(decoded));
}

ResolvedPath resolve_asset_path(std::string_view uri, const Table& table) {
    ResolvedPath result{requested_path(uri), {}};
    const std::string base = "/" + result.requested;
    // For "docs" the candidates are "/docs", "/docs.html" and "/docs/index.html", tried in that
    // order.
    for (std::string candidate : {base, base + ".html", base + "/index.html"}) {
        if (table.find(candidate)) {
            result.key = std::move(candidate);
            return result;
        }
    }
    result.key = "/index.html";
    return result;
}

} // namespace tolvar::site
