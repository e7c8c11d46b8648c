/*
 * Table-driven tests for the site's helpers: mapping a request URI to an asset key, lossy
 * percent-decoding, deriving origins, building and editing the content security policy, and
 * choosing a content type. Each row pairs an input with its expected output. The input is streamed
 * into the assertion message, so a failure names its row. Asset resolution runs against the
 * fixture site's packed table, so the expected keys depend on which files that fixture holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/content_type.hpp"
#include "site/csp.hpp"
#include "site/origin.hpp"
#include "site/resolve.hpp"
#include "tolvar_fixture_site.hpp"

namespace tolvar::site {
namespace {

// Every resolution case looks up keys in the fixture's packed table.
const site::Table& fixture() {
    return fixture_site::table();
}

TEST(ResolveAssetPath, FollowsTheFallbackOrder) {
    struct Case {
        std::string uri, requested, key;
    };
    const std::vector<Case> cases = {
        {"tolvar://localhost/", "index.html", "/index.html"},
        {"tolvar://localhost", "index.html", "/index.html"},
        {"tolvar://localhost/about", "about", "/about.html"},
        {"tolvar://localhost/about.html/", "about.html", "/about.html"},
        {"tolvar://localhost/admin", "admin", "/admin/index.html"},
        {"tolvar://localhost/admin/", "admin", "/admin/index.html"},
        {"tolvar://localhost/credits/topup", "credits/topup", "/credits/topup.html"},
        {"tolvar://localhost/js/app.js?v=20260519i", "js/app.js", "/js/app.js"},
        {"tolvar://localhost/client.js?v=1#top", "client.js", "/client.js"},
        {"tolvar://localhost/about#team?x", "about", "/about.html"},
        {"tolvar://localhost/desktop%2Fsplash.html", "desktop/splash.html", "/desktop/splash.html"},
        {"tolvar://localhost/desktop%2fsplash", "desktop/splash", "/desktop/splash.html"},
        {"tolvar://localhost/socket.io/socket.io.js", "socket.io/socket.io.js", "/index.html"},
        {"tolvar://localhost/%FF%FEabout",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "about",
         "/index.html"},
        {"tolvar://localhost/About", "About", "/index.html"}, // keys are case-sensitive
        {"tolvar://localhost/../about.html", "../about.html", "/index.html"},
        {"https://chat.example.test/about", "index.html",
         "/index.html"}, // not our origin: empty path
    };
    for (const Case& c : cases) {
        ResolvedPath resolved = resolve_asset_path(c.uri, fixture());
        // requested is the decoded path without its leading slash; key is the table entry finally
        // chosen.
        EXPECT_EQ(resolved.requested, c.requested) << c.uri;
        EXPECT_EQ(resolved.key, c.key) << c.uri;
    }
}

TEST(PercentDecodeLossy, ReplacesWhatIsNotUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    // A '%' not followed by two hex digits stays literal, so "%zz%41" gives "%zzA" and "100%" is
    // unchanged. Hex digits may be either case. Decoded bytes that do not form valid UTF-8 become
    // U+FFFD. A valid but truncated prefix such as E2 82 collapses into one replacement. Bytes
    // that cannot continue their lead byte are replaced one each: three for ED A0 80, two for C0
    // AF, four for F4 90 80 80.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain/path", "plain/path"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"a%FFb", "a" + r + "b"},
        {"%E2%82", r}, // truncated sequence: one replacement
        {"%E2%82x", r + "x"},
        {"%ED%A0%80", r + r + r}, // encoded surrogate
        {"%C0%AF", r + r},        // overlong "/"
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%F4%90%80%80", r + r + r + r}, // beyond U+10FFFF
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

// socket_twin maps http to ws and https to wss and drops a trailing slash. It throws
// std::invalid_argument for any other scheme or an empty host. origin_host drops userinfo, port
// and path but keeps IPv6 brackets. origin_of lowercases the scheme, keeps the port, drops path,
// query and fragment, and gives "null" for about:blank.
TEST(Origins, DerivedFromTheServiceOrigin) {
    EXPECT_EQ(socket_twin("http://localhost:8787"), "ws://localhost:8787");
    EXPECT_EQ(socket_twin("https://chat.example.test/"), "wss://chat.example.test");
    EXPECT_THROW(socket_twin("ftp://chat.example.test"), std::invalid_argument);
    EXPECT_THROW(socket_twin("https://"), std::invalid_argument);

    EXPECT_EQ(origin_host("http://localhost:8787"), "localhost");
    EXPECT_EQ(origin_host("https://user@chat.example.test/x"), "chat.example.test");
    EXPECT_EQ(origin_host("http://[::1]:8787"), "[::1]");

    EXPECT_EQ(origin_of("tolvar://localhost/desktop/splash.html"), "tolvar://localhost");
    EXPECT_EQ(origin_of("HTTP://localhost:8787/?a#b"), "http://localhost:8787");
    EXPECT_EQ(origin_of("about:blank"), "null");
}

// Only the service origin varies. It appears with its socket twin in default-src and connect-src,
// and alone in script-src. A trailing slash on the origin changes nothing.
TEST(ConfiguredPolicy, ListsTheDirectivesInOrder) {
    EXPECT_EQ(configured_policy_text("http://localhost:8787"),
              "default-src 'self' http://localhost:8787 ws://localhost:8787; "
              "img-src 'self' https: data: blob:; "
              "style-src 'self' 'unsafe-inline'; "
              "script-src 'self' http://localhost:8787; "
              "connect-src 'self' http://localhost:8787 ws://localhost:8787; "
              "frame-ancestors 'none'");
    EXPECT_EQ(configured_policy_text("https://chat.example.test/"),
              configured_policy_text("https://chat.example.test"));
}

TEST(ContentSecurityPolicy, ParsesAndSerializes) {
    // Parsing trims spaces and tabs, skips empty entries between semicolons and keeps directive
    // order. serialize joins sources with single spaces and directives with "; ".
    auto policy = ContentSecurityPolicy::parse(
        "  default-src 'self'   https://a ;;img-src\tdata: ;  frame-ancestors 'none';");
    ASSERT_EQ(policy.directives().size(), 3u);
    EXPECT_EQ(policy.directives()[0].name, "default-src");
    EXPECT_EQ(policy.directives()[0].sources, (std::vector<std::string>{"'self'", "https://a"}));
    EXPECT_EQ(policy.serialize(),
              "default-src 'self' https://a; img-src data:; frame-ancestors 'none'");

    // Directive names match regardless of case, so "IMG-SRC" finds img-src, and the existing data:
    // is not added twice.
    policy.add_source_if_absent("IMG-SRC", "data:");
    // style-src does not exist yet, so it is appended at the end with 'self'. add_source then adds
    // the nonce after it.
    policy.add_source_if_absent("style-src", "'self'");
    policy.add_source("style-src", "'nonce-1'");
    EXPECT_EQ(policy.serialize(), "default-src 'self' https://a; img-src data:; frame-ancestors "
                                  "'none'; style-src 'self' 'nonce-1'");
    // Text made only of separators gives no directives at all.
    EXPECT_TRUE(ContentSecurityPolicy::parse(" ; ").directives().empty());
}

// Body signatures are checked before the extension, except for .svg paths, which are never
// sniffed. HTML is recognised after leading whitespace or a UTF-8 byte order mark, in any case,
// and from a leading comment. A tag name must end right after the name, so "<pre" is not "<p" and
// a bare "<b" is not HTML. "BM" or "MZ" alone is not enough. Extensions match in any case. An
// unknown extension gives text/html and no extension gives application/octet-stream.
TEST(ContentType, SignatureFirstThenExtension) {
    // The explicit length of 16 keeps the embedded zero bytes that a C-string constructor would
    // stop at.
    const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
    struct Case {
        std::string path, body, type;
    };
    const std::vector<Case> cases = {
        {"index.html", "<!DOCTYPE html>\n<html>", "text/html"},
        {"missing/module.js", "<!-- fixture chat page -->\n<!DOCTYPE html>", "text/html"},
        {"x.js", " \r\n\t<script>var a;</script>", "text/html"},
        {"x.txt", "<p>hello", "text/html"},
        {"x.txt", "<HTML>", "text/html"},
        {"x.txt", "\xEF\xBB\xBF<b>bold</b>", "text/html"},
        {"x.txt", "<pre>hello", "text/plain"}, // "<P" must end the tag name
        {"x.js", "<b", "text/javascript"},
        {"x.txt", "BM hello, not a bitmap", "text/plain"},
        {"x.txt", "MZ is not enough for an executable, not at all; a PE header must follow...",
         "text/plain"},
        {"client.js", "window.core = true;", "text/javascript"},
        {"a.mjs", "export {}", "text/javascript"},
        {"style.css", "body {}", "text/css"},
        {"a.less", "", "text/css"},
        {"a.sass", "", "text/css"},
        {"a.styl", "", "text/css"},
        {"a.csv", "a,b", "text/csv"},
        {"manifest.json", "{}", "application/json"},
        {"a.jsonld", "{}", "application/ld+json"},
        {"favicon.ico", "not really", "image/vnd.microsoft.icon"},
        {"clip.mp4", "xx", "video/mp4"},
        {"blob.bin", "xx", "application/octet-stream"},
        {"doc.rtf", "plain", "application/rtf"},
        {"notes.txt", "plain", "text/plain"},
        {"icon.svg", "<svg/>", "image/svg+xml"},
        {"icon.svg", "<!-- comment --><svg/>", "image/svg+xml"}, // SVG paths are never sniffed
        {"icon.svg", png, "image/svg+xml"},
        {"page.weird", "plain", "text/html"},
        {"admin", "plain", "application/octet-stream"},
        {"STYLE.CSS", "body {}", "text/css"},
        {"icons/a.png", png, "image/png"},
        {"x.txt", png, "image/png"},
        {"x", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"x", "GIF89a", "image/gif"},
        {"x", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"x",
         std::string("\0\0\0\x18"
                     "ftypavif",
                     12),
         "image/avif"},
        {"x",
         std::string("\0\0\0\x18"
                     "ftypisom",
                     12),
         "video/mp4"},
        {"x", "OggS", "audio/ogg"},
        {"x", "wOF2", "font/woff2"},
        {"x", "%PDF-1.7", "application/pdf"},
        {"x", "PK\x03\x04", "application/zip"},
        {"x", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
        {"x",
         "\x7F"
         "ELF\x02",
         "application/x-executable"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(content_type(c.path, c.body), c.type) << c.path << " / " << c.body;
}

} // namespace
} // namespace tolvar::site
