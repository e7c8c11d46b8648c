/*
 * Picks a MIME type for a site file from its path and body. content_type tries the body first: the
 * fixed signature table in array order, then the checks in sniff_container, then looks_like_html.
 * It falls back to the extension table when none matches or the path ends in .svg. The helpers
 * share no state.
 */
#include "site/content_type.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tolvar::site {
namespace {

using namespace std::string_view_literals;

// Matches only when the body holds `bytes` starting at `offset`; a body shorter than offset plus
// the byte count never matches.
struct Signature {
    std::size_t offset;
    std::string_view bytes;
    std::string_view type;
};

// Unambiguous magic numbers; formats whose magic is too short to trust are checked in code below.
constexpr std::array kSignatures{
    // images
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "II*\x00"sv, "image/tiff"},
    Signature{0, "MM\x00*"sv, "image/tiff"},
    Signature{0, "\xFF\x0A"sv, "image/jxl"},
    Signature{0, "\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A"sv, "image/jxl"},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    // audio
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "MThd"sv, "audio/midi"},
    Signature{0, "#!AMR"sv, "audio/amr"},
    // video
    Signature{0, "FLV\x01"sv, "video/x-flv"},
    Signature{0, "\x00\x00\x01\xBA"sv, "video/mpeg"},
    Signature{0, "\x00\x00\x01\xB3"sv, "video/mpeg"},
    // archives
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "PK\x05\x06"sv, "application/zip"},
    Signature{0, "\x1F\x8B"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0,
              "\xFD"
              "7zXZ\x00"sv,
              "application/x-xz"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    Signature{257, "ustar"sv, "application/x-tar"},
    // fonts
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Signature{0, "OTTO"sv, "font/otf"},
    Signature{0, "ttcf"sv, "font/collection"},
    // documents
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
    Signature{0, "%!PS"sv, "application/postscript"},
    Signature{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    Signature{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"},
    // executables
    Signature{0,
              "\x7F"
              "ELF"sv,
              "application/x-executable"},
    Signature{0,
              "\x00"
              "asm"sv,
              "application/wasm"},
    Signature{0, "\xFE\xED\xFA\xCE"sv, "application/x-mach-binary"},
    Signature{0, "\xFE\xED\xFA\xCF"sv, "application/x-mach-binary"},
    Signature{0, "\xCE\xFA\xED\xFE"sv, "application/x-mach-binary"},
    Signature{0, "\xCF\xFA\xED\xFE"sv, "application/x-mach-binary"},
};

// Matched by starts_with_nocase, which upper-cases only the body, so each entry must be written in
// upper case. Where one opening is a prefix of another, "<BODY>" fails the "<B" check on its next
// character and is caught by "<BODY" later.
constexpr std::array kHtmlOpenings{
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char p, char t) { return p == ascii::to_upper(t); });
}

// Lower-cases only the text, so the suffix must be given in lower case: a path ending in ".SVG"
// matches ".svg".
bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char s, char t) { return s == ascii::to_lower(t); });
}

bool looks_like_html(std::string_view body) {
    // A fixed three-byte lead-in is skipped, then any white space, so "\n  <html>" still counts.
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    while (!body.empty() && ascii::is_space(body.front()))
        body.remove_prefix(1);
    if (body.starts_with("<!--"))
        return true;
    // At least one character must follow the opening, so a body that is exactly "<P" is not HTML.
    for (std::string_view opening : kHtmlOpenings) {
        // A tag opening counts only when the tag name ends there ("<B" but not "<BUTTON").
        if (starts_with_nocase(body, opening) && body.size() > opening.size() &&
            (ascii::is_space(body[opening.size()]) || body[opening.size()] == '>'))
            return true;
    }
    return false;
}

// Little-endian: the byte at `at` is the lowest, so bytes 80 00 00 00 give 128. The caller keeps
// at + 4 within b.
std::uint32_t le32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::optional<std::string_view> sniff_container(std::string_view b) {
    // The form sits in bytes 8 to 11; unknown forms fall through to the later checks.
    if (b.size() >= 12 && b.starts_with("RIFF")) {
        std::string_view form = b.substr(8, 4);
        if (form == "WEBP")
            return "image/webp";
        if (form == "WAVE")
            return "audio/x-wav";
        if (form == "AVI ")
            return "video/x-msvideo";
    }
    // Bytes 8 to 11 hold the brand; any brand not listed gives video/mp4.
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
        std::string_view brand = b.substr(8, 4);
        if (brand == "avif" || brand == "avis")
            return "image/avif";
        if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1")
            return "image/heif";
        if (brand == "M4A ")
            return "audio/mp4";
        if (brand == "qt  ")
            return "video/quicktime";
        if (brand.starts_with("3gp"))
            return "video/3gpp";
        return "video/mp4";
    }
    if (b.starts_with("\x1A\x45\xDF\xA3")) {
        // Only the first 64 bytes are searched; a body without "webm" there is taken as Matroska.
        return b.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm"
                                                                      : "video/x-matroska";
    }
    // "BM" alone is too common in text; the bitmap header's reserved words must be zero.
    if (b.size() >= 14 && b.starts_with("BM") && b.substr(6, 4) == std::string_view("\0\0\0\0", 4))
        return "image/bmp";
    // "MZ" likewise; require the PE header it points to.
    if (b.size() >= 64 && b.starts_with("MZ")) {
        std::uint32_t pe = le32(b, 0x3C);
        // The size is at least 64 here, so size - 4 cannot wrap, and the bound keeps the four-byte
        // read inside the body.
        if (pe <= b.size() - 4 && b.substr(pe, 4) == std::string_view("PE\0\0", 4))
            return "application/vnd.microsoft.portable-executable";
    }
    // Runs after the table, so bodies that begin with the table's 0xFF signatures are already
    // typed before this check.
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF) {
        auto second = static_cast<unsigned char>(b[1]);
        if (second == 0xFB || second == 0xF3 || second == 0xF2)
            return "audio/mpeg";
        if (second == 0xF1 || second == 0xF9)
            return "audio/aac";
    }
    return std::nullopt;
}

} // namespace

// The first match wins. An empty body matches nothing and yields nullopt, and content_type then
// goes by the extension.
std::optional<std::string_view> sniff_content_type(std::string_view body) {
    for (const Signature& s : kSignatures) {
        if (body.size() >= s.offset + s.bytes.size() &&
            body.substr(s.offset, s.bytes.size()) == s.bytes)
            return s.type;
    }
    if (auto container = sniff_container(body))
        return container;
    if (looks_like_html(body))
        return "text/html";
    return std::nullopt;
}

// Uses the text after the last dot, compared case-blind by equal length plus ends_with_nocase, so
// "A.CSS" gives text/css. No dot gives application/octet-stream, and an unlisted extension gives
// text/html.
std::string_view content_type_for_extension(std::string_view path) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string_view ext = path.substr(dot + 1);
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr std::array kTypes{
        Entry{"css", "text/css"},
        Entry{"less", "text/css"},
        Entry{"sass", "text/css"},
        Entry{"styl", "text/css"},
        Entry{"csv", "text/csv"},
        Entry{"html", "text/html"},
        Entry{"ico", "image/vnd.microsoft.icon"},
        Entry{"js", "text/javascript"},
        Entry{"mjs", "text/javascript"},
        Entry{"json", "application/json"},
        Entry{"jsonld", "application/ld+json"},
        Entry{"mp4", "video/mp4"},
        Entry{"bin", "application/octet-stream"},
        Entry{"rtf", "application/rtf"},
        Entry{"svg", "image/svg+xml"},
        Entry{"txt", "text/plain"},
    };
    for (const Entry& e : kTypes) {
        if (ext.size() == e.ext.size() && ends_with_nocase(ext, e.ext))
            return e.type;
    }
    return "text/html";
}

std::string_view content_type(std::string_view path, std::string_view body) {
    // A path ending in .svg, in any case, is never sniffed, so the extension table gives
    // image/svg+xml. Any other path takes a sniffed type over its extension.
    if (!ends_with_nocase(path, ".svg")) {
        if (auto sniffed = sniff_content_type(body))
            return *sniffed;
    }
    return content_type_for_extension(path);
}

} // namespace tolvar::site
