/*
 * Tests the updater's logic without network: URL template filling, the https-only endpoint rule,
 * semantic version parsing and order, manifest parsing and update choice, header checks, strict
 * base64, and minisign key, signature and package verification. The minisign tests make real keys
 * and signatures with the minisign tool once per suite, then alter the produced files line by line
 * and byte by byte to show which parts verification covers.
 */
#include "plugins/updater/minisign.hpp"
#include "plugins/updater/release.hpp"

#include "minisign_tool.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
using namespace tolvar::updater;

namespace {

// A parse error is recorded as a failure, and std::get then throws on the Error alternative,
// ending the test instead of going on with bad data.
Manifest manifest_of(const std::string& body) {
    auto parsed = parse_manifest(body);
    if (auto* error = std::get_if<Error>(&parsed))
        ADD_FAILURE() << error->message;
    return std::get<Manifest>(parsed);
}

// By position: current version 0.9.1, the rpm platform names for linux x86_64 with no named
// platform, false for the third field, and the downgrade flag.
Choice rpm_copy(bool allow_downgrades = false) {
    return Choice{"0.9.1", platform_names("linux", "x86_64", BundleKind::rpm, std::nullopt), false,
                  allow_downgrades};
}

std::string error_of(const Result<std::optional<Update>>& result) {
    const Error* error = std::get_if<Error>(&result);
    return error ? error->message : "(no error)";
}

} // namespace

// Values by position are current_version, target, arch and bundle_type, as the third case's output
// shows.
TEST(UrlTemplate, FillsEncodedThenPlainPlaceholders) {
    const TemplateValues values{"0.9.1", "linux", "x86_64", "rpm"};
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://svc.example/api/updater/{{target}}/{{current_version}}",
         "https://svc.example/api/updater/linux/0.9.1"},
        {"https://svc.example/api/updater/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D",
         "https://svc.example/api/updater/linux/0.9.1"},
        {"https://h/{{target}}-{{arch}}/{{bundle_type}}?v={{current_version}}&a=%7B%7Barch%7D%7D",
         "https://h/linux-x86_64/rpm?v=0.9.1&a=x86_64"},
        {"https://h/{{target}}/{{target}}", "https://h/linux/linux"},
        {"https://h/{{unknown}}", "https://h/{{unknown}}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill_url_template(c.in, values), c.out) << c.in;
}

TEST(UrlTemplate, OnlyHttpsEndpointsAreSecure) {
    for (const char* url : {"https://svc.example/x", "HTTPS://svc.example"})
        EXPECT_TRUE(is_secure_endpoint(url)) << url;
    for (const char* url : {"http://svc.example/x", "ftp://x", "svc.example", "https:", "https://",
                            "httpsx://y", "file:///etc/passwd"})
        EXPECT_FALSE(is_secure_endpoint(url)) << url;
}

// Exactly three numeric parts without leading zeros are accepted; pre-release and build parts must
// be non-empty and free of empty identifiers, numeric pre-release identifiers may not start with
// 0, and no prefix or space is allowed.
TEST(Versions, ParsesSemanticVersionsOnly) {
    for (const char* text : {"0.9.1", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+b"})
        EXPECT_TRUE(parse_version(text)) << text;
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-",
                             "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.x", " 1.2.3", "-1.2.3"})
        EXPECT_FALSE(parse_version(text)) << text;
}

// The order covers the semantic-versioning rules: a pre-release sorts below its release, numeric
// identifiers compare as numbers (beta.2 below beta.11), numeric ones sort below alphanumeric
// ones, and a shorter identifier list that is a prefix sorts lower.
TEST(Versions, OrderFollowsSemanticVersioning) {
    // Each is lower than the next.
    const char* ordered[] = {"0.9.0",      "0.9.1-alpha",  "0.9.1-alpha.1", "0.9.1-alpha.beta",
                             "0.9.1-beta", "0.9.1-beta.2", "0.9.1-beta.11", "0.9.1-rc.1",
                             "0.9.1",      "0.9.2",        "0.10.0",        "1.0.0",
                             "2.0.0",      "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        const Version low = *parse_version(ordered[i]), high = *parse_version(ordered[i + 1]);
        EXPECT_LT(compare_versions(low, high), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare_versions(high, low), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata is ignored when comparing, so these two compare equal.
    EXPECT_EQ(compare_versions(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")), 0);
}

TEST(Manifest, OffersOnlyNewerVersionsUnlessDowngradesAllowed) {
    // The dynamic form has url and signature at the top level and no platforms object.
    const auto dynamic = [](const char* version) {
        return manifest_of(std::string(R"({"version":")") + version +
                           R"(","url":"https://d/p.rpm","signature":"c2ln"})");
    };
    const struct {
        const char* version;
        bool allow_downgrades;
        bool offered;
    } cases[] = {
        {"0.9.1", false, false}, {"0.9.1", true, false}, {"0.9.0", false, false},
        {"0.9.0", true, true},   {"0.9.2", false, true}, {"0.9.1-rc.1", false, false},
        {"1.0.0", false, true},
    };
    for (const auto& c : cases) {
        const auto result = choose_update(dynamic(c.version), rpm_copy(c.allow_downgrades));
        ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(result)) << error_of(result);
        EXPECT_EQ(std::get<std::optional<Update>>(result).has_value(), c.offered) << c.version;
    }
    const auto update =
        std::get<std::optional<Update>>(choose_update(dynamic("1.0.0"), rpm_copy()));
    EXPECT_EQ(update->version, "1.0.0");
    EXPECT_EQ(update->current_version, "0.9.1");
    EXPECT_EQ(update->download_url, "https://d/p.rpm");
    EXPECT_EQ(update->signature, "c2ln");
    // raw keeps the manifest's JSON, so fields the Update does not copy stay readable.
    EXPECT_EQ(update->raw["url"], "https://d/p.rpm");
}

TEST(Manifest, StaticFormFallsBackFromKindToPlainPlatform) {
    const std::string both = R"({"version":"1.0.0","notes":"n","pub_date":"2026-01-02T03:04:05Z",
      "platforms":{"linux-x86_64":{"url":"https://d/plain","signature":"cA=="},
                   "linux-x86_64-rpm":{"url":"https://d/rpm","signature":"cg=="}}})";
    // The rpm entry wins although it is listed second, because the kind-specific name is tried
    // first.
    auto update = std::get<std::optional<Update>>(choose_update(manifest_of(both), rpm_copy()));
    EXPECT_EQ(update->download_url, "https://d/rpm");
    EXPECT_EQ(update->notes, "n");
    EXPECT_EQ(update->date, "2026-01-02T03:04:05Z");

    // The kind's entry without a signature does not count.
    const std::string plain_only = R"({"version":"1.0.0","platforms":{
      "linux-x86_64-rpm":{"url":"https://d/rpm"},
      "linux-x86_64":{"url":"https://d/plain","signature":"cA=="}}})";
    update = std::get<std::optional<Update>>(choose_update(manifest_of(plain_only), rpm_copy()));
    EXPECT_EQ(update->download_url, "https://d/plain");

    const std::string neither = R"({"version":"1.0.0","platforms":{
      "linux-x86_64-deb":{"url":"https://d/deb","signature":"cA=="}}})";
    // Only a deb entry is present, so neither rpm name matches and both appear in the error.
    EXPECT_EQ(error_of(choose_update(manifest_of(neither), rpm_copy())),
              "None of the fallback platforms `linux-x86_64-rpm, linux-x86_64` were found in the "
              "response `platforms` object");
    // With a named platform only that name is tried; there is no fallback list.
    const Choice named{"0.9.1", platform_names("linux", "x86_64", BundleKind::rpm, "linux-arm64"),
                       true, false};
    EXPECT_EQ(error_of(choose_update(manifest_of(neither), named)),
              "the platform `linux-arm64` was not found in the response `platforms` object");
    // No update: the platforms are not looked at.
    const std::string same = R"({"version":"0.9.1","platforms":{}})";
    EXPECT_FALSE(std::get<std::optional<Update>>(choose_update(manifest_of(same), rpm_copy())));
}

// An unknown kind still yields a "-unknown" name ahead of the plain one.
TEST(Manifest, PlatformNamesFollowTheKind) {
    EXPECT_EQ(platform_names("linux", "x86_64", BundleKind::deb, std::nullopt),
              (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
    EXPECT_EQ(platform_names("linux", "x86_64", BundleKind::unknown, std::nullopt),
              (std::vector<std::string>{"linux-x86_64-unknown", "linux-x86_64"}));
    EXPECT_EQ(bundle_kind_from_name("appimage"), BundleKind::appimage);
    // Names must match exactly, so a trailing newline gives unknown.
    EXPECT_EQ(bundle_kind_from_name("rpm\n"), BundleKind::unknown);
}

TEST(Manifest, RejectsUnusableAnswers) {
    // Rejected: empty, an array, non-JSON, no version, a numeric version, a non-semantic version,
    // neither url nor platforms, a url without a signature, platforms that is not an object, and
    // an unparseable pub_date.
    for (const char* body :
         {"", "[]", "not json", R"({"url":"u","signature":"s"})", R"({"version":1})",
          R"({"version":"1.0","url":"u","signature":"s"})", R"({"version":"1.0.0"})",
          R"({"version":"1.0.0","url":"u"})", R"({"version":"1.0.0","platforms":[]})",
          R"({"version":"1.0.0","url":"u","signature":"s","pub_date":"yesterday"})"})
        EXPECT_TRUE(std::holds_alternative<Error>(parse_manifest(body))) << body;
    // A null notes field is accepted, as is a date with fractional seconds and a zone offset.
    for (const char* body :
         {R"({"version":"1.0.0","url":"u","signature":"s","notes":null})",
          R"({"version":"1.0.0","platforms":{},"pub_date":"2026-12-01T10:00:00.5+01:00"})"})
        EXPECT_TRUE(std::holds_alternative<Manifest>(parse_manifest(body))) << body;
}

// An empty result means the header passed; spaces and tabs are allowed in values, while an empty
// name, a space in a name or a CR LF in a value are refused.
TEST(Headers, CallerHeadersAreChecked) {
    EXPECT_FALSE(check_header("X-Custom", "a b\tc"));
    EXPECT_EQ(check_header("Bad Name", "v")->message, "invalid HTTP header name");
    EXPECT_EQ(check_header("", "v")->message, "invalid HTTP header name");
    EXPECT_EQ(check_header("X", "a\r\nInjected: 1")->message, "failed to parse header value");
}

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(*base64_decode("aGVsbG8="), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(base64_decode("")->size(), 0u);
    // Missing padding, inner spaces, excess padding, data after padding, padding in the middle and
    // characters outside the alphabet are each refused.
    for (const char* bad : {"aGVsbG8", "aGV sbG8=", "a===", "aG=v", "aGVsbG8=aGVs", "aGVs!G8="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

// Two keys let a signature be checked against the wrong one; the package is 100000 'p' bytes
// followed by "end".
class Minisign : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(test::temp_dir("minisign"));
        key_ = new test::MinisignKey(*dir_ / "key");
        other_ = new test::MinisignKey(*dir_ / "other");
        test::write_bytes(*dir_ / "package", package_text);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(dir_->parent_path());
        delete key_;
        delete other_;
        delete dir_;
    }
    static std::span<const std::uint8_t> package() {
        return {reinterpret_cast<const std::uint8_t*>(package_text.data()), package_text.size()};
    }
    static inline const std::string package_text = std::string(100000, 'p') + "end";
    static inline std::filesystem::path* dir_ = nullptr;
    static inline test::MinisignKey* key_ = nullptr;
    static inline test::MinisignKey* other_ = nullptr;
};

TEST_F(Minisign, PublicKeyFileIsParsedNotMeasured) {
    const std::string pubkey = key_->pubkey();
    const auto key = parse_public_key(pubkey);
    ASSERT_TRUE(std::holds_alternative<PublicKey>(key)) << std::get<Error>(key).message;
    // The key id the tool prints (without leading zeros) is the id read little-endian.
    const std::string file = test::read_text(*dir_ / "key" / "key.pub");
    std::uint64_t id = 0;
    // Bytes are folded from index 7 down to 0, so byte 7 becomes the most significant.
    for (int i = 7; i >= 0; --i)
        id = (id << 8) | std::get<PublicKey>(key).key_id[i];
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(id));
    EXPECT_NE(file.find(std::string("public key ") + hex + "\n"), std::string::npos) << file;

    // Refused: text that is not base64, base64 of a single line, and a comment line followed by a
    // key line too short to hold a key.
    for (const std::string& bad : {std::string("not base64"), test::base64("hello\n"),
                                   test::base64("untrusted comment: x\nAAAA\n")})
        EXPECT_TRUE(std::holds_alternative<Error>(parse_public_key(bad))) << bad;
}

TEST_F(Minisign, VerifiesPrehashedAndLegacySignatures) {
    // Legacy signatures are not prehashed, and both forms must verify; verify_package returns
    // nothing on success and an error otherwise.
    for (bool legacy : {false, true}) {
        const std::string signature = key_->sign(*dir_ / "package", legacy);
        EXPECT_EQ(std::get<Signature>(parse_signature(signature)).prehashed, !legacy);
        EXPECT_FALSE(verify_package(key_->pubkey(), signature, package())) << legacy;

        // One flipped byte in the package.
        std::string changed = package_text;
        changed[changed.size() / 2] ^= 1;
        const auto changed_bytes = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size());
        EXPECT_TRUE(verify_package(key_->pubkey(), signature, changed_bytes)) << legacy;
        // Another key.
        EXPECT_TRUE(verify_package(other_->pubkey(), signature, package())) << legacy;
    }
}

TEST_F(Minisign, RejectsTamperedSignatureFiles) {
    // The trusted comment v1.0.0 is passed to the tool so that changing it can be tried below.
    const std::string file = test::unbase64(key_->sign(*dir_ / "package", false, "v1.0.0"));
    const auto lines = [&] {
        std::vector<std::string> out;
        std::stringstream in(file);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }();
    // The decoded file has four lines: untrusted comment, signature line, trusted comment and
    // global signature.
    ASSERT_EQ(lines.size(), 4u);
    const auto rebuilt = [&](int index, const std::string& line) {
        std::string text;
        for (int i = 0; i < 4; ++i)
            text += (i == index ? line : lines[i]) + "\n";
        return test::base64(text);
    };
    // Decodes one base64 line, flips the lowest bit of one byte and re-encodes it, so the line
    // stays valid base64 and only its content changes.
    const auto flipped = [](const std::string& b64, std::size_t at) {
        std::string bytes = test::unbase64(b64);
        bytes[at] ^= 0x01;
        return test::base64(bytes);
    };
    // The untrusted comment is not signed; everything else is.
    EXPECT_FALSE(
        verify_package(key_->pubkey(), rebuilt(0, "untrusted comment: anything"), package()));
    const std::string cases[] = {
        rebuilt(1, flipped(lines[1], 20)),               // a byte of the signature
        rebuilt(1, flipped(lines[1], 3)),                // a byte of the key id
        rebuilt(2, "trusted comment: v9.9.9"),           // the trusted comment
        rebuilt(3, flipped(lines[3], 0)),                // the global signature
        rebuilt(1, lines[1].substr(0, 40)),              // a cut line
        test::base64(lines[0] + "\n" + lines[1] + "\n"), // no trusted comment
    };
    // Every altered file, from a single flipped bit to a dropped trusted comment, must fail
    // verification.
    for (const std::string& signature : cases)
        EXPECT_TRUE(verify_package(key_->pubkey(), signature, package()))
            << test::unbase64(signature);
}
