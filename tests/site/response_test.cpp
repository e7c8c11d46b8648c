/*
 * Tests build_response, which turns a local-scheme URI into a status, content type, policy header
 * and body, using the fixture table and a policy configured for a fixed https service origin. HTML
 * responses extend that policy per request with a fresh nonce for each style placeholder and the
 * page's stored script hashes. Other files get no policy. Helpers parse the returned policy back
 * into source lists and pull nonce attributes out of bodies, so the two can be compared. Damaged
 * streams, rewrite_html on its own and a failing random source are covered too.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "site/origin.hpp"
#include "site/response.hpp"
#include "tolvar_fixture_site.hpp"

namespace tolvar::site {
namespace {

// An https origin with a port, so connect-src must show the derived wss origin with the same port.
constexpr std::string_view kOrigin = "https://chat.example.test:8443";

// Parsed once and shared as const. Additions for one response cannot carry into the next, so the
// second splash request sees only its own nonce.
const ContentSecurityPolicy& configured() {
    static const ContentSecurityPolicy policy =
        ContentSecurityPolicy::parse(configured_policy_text(kOrigin));
    return policy;
}

Response get(std::string_view path) {
    return build_response(fixture_site::table(), configured(),
                          "tolvar://localhost" + std::string(path));
}

// A missing directive returns an empty list, so it compares unequal to any expected sources.
std::vector<std::string> sources(const std::string& policy_text, std::string_view directive) {
    auto policy = ContentSecurityPolicy::parse(policy_text);
    const Directive* d = policy.find(directive);
    return d ? d->sources : std::vector<std::string>{};
}

// Captures decimal digits only. An unreplaced placeholder therefore does not count as a nonce
// unless it is itself all digits.
std::vector<std::string> nonce_attributes(std::string_view body) {
    static const std::regex attribute(R"re(nonce="([0-9]+)")re");
    std::vector<std::string> out;
    std::string text(body);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), attribute);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Each of two requests yields exactly one nonce attribute whose value appears in style-src after
// the configured sources. The placeholder is gone and a setting is filled in. The set then proves
// the two nonces differ.
TEST(BuildResponse, SplashGetsAFreshStyleNonceAndNoHashes) {
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        Response r = get("/desktop/splash.html");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/html");
        auto nonces = nonce_attributes(r.body.view());
        ASSERT_EQ(nonces.size(), 1u);
        EXPECT_EQ(
            sources(r.content_security_policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonces[0] + "'"}));
        // No hashes of its own: script-src stays as configured.
        EXPECT_EQ(sources(r.content_security_policy, "script-src"),
                  (std::vector<std::string>{"'self'", std::string(kOrigin)}));
        EXPECT_EQ(r.body.view().find(site::kStyleNoncePlaceholder), std::string_view::npos);
        EXPECT_NE(r.body.view().find("resolving chat.example.test</p>"), std::string_view::npos);
        seen.insert(nonces[0]);
    }
    EXPECT_EQ(seen.size(), 2u) << "two requests for one page must get different nonces";
}

TEST(BuildResponse, ChatPageCarriesItsHashesAndNoStyleNonce) {
    // "/" resolves to /index.html. Its stored hashes are appended to script-src after the
    // configured sources, in stored order, and style-src gains nothing.
    Response r = get("/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.key, "/index.html");
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(sources(r.content_security_policy, "style-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(sources(r.content_security_policy, "script-src"),
              (std::vector<std::string>{"'self'", std::string(kOrigin),
                                        "'sha256-4licTKtARtacL99QpXtc7b4zhnYxKZbR7BFUpLrsU/4='",
                                        "'sha256-pbHbU/w6JvfGVuym88odRHIV0avG0PaZio0fQ/AlQQI='",
                                        "'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='"}));
    // Every other directive is passed through as configured.
    EXPECT_EQ(sources(r.content_security_policy, "frame-ancestors"),
              (std::vector<std::string>{"'none'"}));
    EXPECT_EQ(
        sources(r.content_security_policy, "connect-src"),
        (std::vector<std::string>{"'self'", std::string(kOrigin), "wss://chat.example.test:8443"}));
}

TEST(BuildResponse, OtherFilesHaveNoPolicyAndTheirOwnType) {
    struct Case {
        std::string path, type;
    };
    // Only HTML gets a policy. "/missing/module.js" is not in the table, so it falls back to
    // /index.html and is answered as HTML with a policy and status 200.
    for (const Case& c : std::vector<Case>{{"/js/app.js?v=3", "text/javascript"},
                                           {"/style.css", "text/css"},
                                           {"/manifest.json", "application/json"},
                                           {"/icons/a.png", "image/png"},
                                           {"/icon.svg", "image/svg+xml"},
                                           {"/missing/module.js", "text/html"}}) {
        Response r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        EXPECT_EQ(r.content_security_policy.empty(), c.type != "text/html") << c.path;
    }
    EXPECT_EQ(get("/js/app.js").body.view(),
              "window.socketOrigin = \"wss://chat.example.test:8443\";\n");
}

TEST(BuildResponse, DuplicatedImagesAnswerIdenticalBytes) {
    // a and b share one stored stream, so their bodies match; c's content differs.
    Response a = get("/icons/a.png"), b = get("/icons/b.png"), c = get("/icons/c.png");
    EXPECT_EQ(a.body.view(), b.body.view());
    EXPECT_NE(a.body.view(), c.body.view());
}

// Compresses at quality 5 into a buffer of the maximum possible size, then trims it to the actual
// output.
std::string brotli(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

TEST(BuildResponse, DamagedStreamsAreAnsweredWith500) {
    const std::string good = brotli("<!DOCTYPE html><p>ok</p>");
    const std::string truncated = good.substr(0, good.size() / 2);
    const auto* g = reinterpret_cast<const unsigned char*>(good.data());
    const auto* t = reinterpret_cast<const unsigned char*>(truncated.data());
    // The fields are path, stream, stream size and recorded raw size. 24 is the length of
    // "<!DOCTYPE html><p>ok</p>", 15 plus 9, so only /index.html matches its recording.
    const site::Asset assets[] = {
        {"/index.html", g, good.size(), 24},
        {"/long.html", g, good.size(), 10},  // decodes longer than recorded
        {"/short.html", g, good.size(), 99}, // decodes shorter than recorded
        {"/truncated.html", t, truncated.size(), 24},
    };
    // No page hashes are given; "/" resolves to /index.html, which decodes to exactly 24 bytes.
    const site::Table table{assets, {}};
    EXPECT_EQ(build_response(table, configured(), "tolvar://localhost/").status, 200);
    // Each damaged entry gives 500 with no content type, no policy and a body naming the path.
    for (std::string_view path : {"long.html", "short.html", "truncated.html"}) {
        Response r = build_response(table, configured(), "tolvar://localhost/" + std::string(path));
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_TRUE(r.content_type.empty());
        EXPECT_TRUE(r.content_security_policy.empty());
        EXPECT_NE(r.body.view().find(path), std::string_view::npos) << r.body.view();
    }
}

// Every placeholder gets its own nonce, so two style placeholders produce two different values in
// style-src, in order. script-src is absent, so it is created with 'self', then the script nonce,
// then the hashes in the given order. .value() shows the result is an optional holding the
// rewritten page.
TEST(RewriteHtml, EachPlaceholderGetsItsOwnNonce) {
    const std::string style(site::kStyleNoncePlaceholder), script(site::kScriptNoncePlaceholder);
    const std::string page = "<style nonce=\"" + style + "\"></style><style nonce=\"" + style +
                             "\"></style><script nonce=\"" + script + "\"></script>";
    auto policy = ContentSecurityPolicy::parse("default-src 'none'; style-src 'self'");
    const std::string_view hashes[] = {"'sha256-one='", "'sha256-two='"};
    const std::string out = rewrite_html(page, hashes, policy).value();

    auto nonces = nonce_attributes(out);
    ASSERT_EQ(nonces.size(), 3u);
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_EQ(sources(policy.serialize(), "style-src"),
              (std::vector<std::string>{"'self'", "'nonce-" + nonces[0] + "'",
                                        "'nonce-" + nonces[1] + "'"}));
    // script-src did not exist: it is created with 'self', the nonce, then the hashes in order.
    EXPECT_EQ(sources(policy.serialize(), "script-src"),
              (std::vector<std::string>{"'self'", "'nonce-" + nonces[2] + "'", "'sha256-one='",
                                        "'sha256-two='"}));
}

// With nothing to replace and no hashes the result is std::nullopt. The policy serializes back to
// exactly the configured text.
TEST(RewriteHtml, NoPlaceholdersAndNoHashesLeaveThePolicyAlone) {
    auto policy = ContentSecurityPolicy::parse(configured_policy_text(kOrigin));
    EXPECT_EQ(rewrite_html("<p>plain</p>", {}, policy), std::nullopt);
    EXPECT_EQ(policy.serialize(), configured_policy_text(kOrigin));
}

// make_nonce takes a random source called with a buffer and a length that reports success as bool.
// On false it writes exactly that line to stderr and exits with code 1. EXPECT_EXIT checks this in
// a child process.
TEST(MakeNonceDeathTest, RandomFailureStopsTheProgram) {
    auto failing = [](void*, std::size_t) { return false; };
    EXPECT_EXIT(make_nonce(failing), testing::ExitedWithCode(1), "^failed to get random bytes\n$");
}

} // namespace
} // namespace tolvar::site
