/*
 * Tests the site packer: scanning pages for script hashes and style start tags, filling settings
 * tokens, loading and checking settings files, the packed fixture table, and the packer executable
 * run as a child process. The fixture table comes from the "site" folder next to FIXTURE_SETTINGS,
 * so the table tests compare it against those files on disk. Tests that write files use a
 * temporary path named with the process id, so concurrent runs do not collide. They remove those
 * files when done.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "site/table.hpp"
#include "sitepack.hpp"
#include "tolvar_fixture_site.hpp"

namespace tolvar::sitepack {
namespace {

namespace fs = std::filesystem;

// The exact text scan_page inserts right after a style tag name: a space and a nonce attribute
// holding the style placeholder, which is replaced when the page is served.
const std::string kPlanted = " nonce=\"" + std::string(site::kStyleNoncePlaceholder) + "\"";

// scan_page parses the HTML rather than searching its text. Script elements are hashed in document
// order, whether they have src or sit inside SVG. An empty body adds no hash, but a
// whitespace-only body does. Comments, strings inside scripts and textarea content are not
// elements. Text is hashed undecoded, with CR and CRLF turned into LF. Identical texts are hashed
// once.
TEST(ScanPage, HashesScriptTextFromAnHtmlParse) {
    struct Case {
        std::string name, html;
        std::vector<std::string> texts; // expected script texts, in document order
    };
    const std::vector<Case> cases = {
        {"inline and src",
         "<script>a()</script><script src=x.js></script><script src=y.js>b()</script>",
         {"a()", "b()"}},
        {"whitespace body counts", "<body><script src=m.js>\n  </script>", {"\n  "}},
        {"commented out", "<!-- <script>no()</script> --><p>x</p>", {}},
        {"inside a string",
         "<script>var s = '<script>' + \"</scr\" + \"ipt>\";</script>",
         {"var s = '<script>' + \"</scr\" + \"ipt>\";"}},
        {"text is not entity-decoded", "<script>a &amp;&lt; b</script>", {"a &amp;&lt; b"}},
        {"line endings normalised", "<script>a\r\nb\rc</script>", {"a\nb\nc"}},
        {"uppercase tags, duplicates once", "<SCRIPT>x()</SCRIPT><script>x()</script>", {"x()"}},
        {"inside svg", "<svg><script>s()</script></svg>", {"s()"}},
        {"textarea is not a script", "<textarea><script>t()</script></textarea>", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        // The expected hashes come from script_hash itself, so the loop checks which texts get
        // hashed. The fixed digest at the end checks script_hash against an independent
        // computation.
        for (const auto& text : c.texts)
            expected.push_back(script_hash(text));
        ScannedPage page = scan_page(c.html);
        EXPECT_EQ(page.script_hashes, expected) << c.name;
        EXPECT_EQ(page.html, c.html) << c.name << ": pages without style elements keep every byte";
    }
    // An independent SHA-256 of "a\nb" (openssl dgst -sha256 -binary | base64).
    EXPECT_EQ(script_hash("a\nb"), "'sha256-fhj3NzEbLcOy8mndeDlrA1HxT7Zu+oefdoyyMYGIPHg='");
}

// The attribute goes right after the tag name, ahead of any existing attributes, keeping the tag's
// case, in every real style element including inside SVG. "stylesheet" is a different tag and
// stays untouched.
TEST(ScanPage, PlantsTheNonceInEveryStyleStartTag) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<style>a{}</style>", "<style" + kPlanted + ">a{}</style>"},
        {"<STYLE media=\"x\">a{}</STYLE>", "<STYLE" + kPlanted + " media=\"x\">a{}</STYLE>"},
        {"<head><style>a{}</style></head><body><style>\nb{}</style>",
         "<head><style" + kPlanted + ">a{}</style></head><body><style" + kPlanted +
             ">\nb{}</style>"},
        {"<svg><style>c{}</style></svg>", "<svg><style" + kPlanted + ">c{}</style></svg>"},
        // Mentions of "<style" that are not elements stay as they are.
        {"<!-- <style>x</style> "
         "--><script>'<style>'</script><p>&lt;style></p><textarea><style></textarea>",
         "<!-- <style>x</style> "
         "--><script>'<style>'</script><p>&lt;style></p><textarea><style></textarea>"},
        {"<stylesheet>not style</stylesheet>", "<stylesheet>not style</stylesheet>"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(scan_page(in).html, out) << in;
}

// Each exact "{{dize:KEY}}" token is replaced, including repeats and empty values. Spaced forms,
// single braces and other prefixes stay literal. An unknown key throws PackError naming the file
// argument and the quoted key. An unterminated token throws as well.
TEST(FillSettings, ReplacesKnownKeysAndRejectsOthers) {
    const Settings settings{{"serviceHost", "chat.example.test"}, {"empty", ""}};
    EXPECT_EQ(
        fill_settings("a {{dize:serviceHost}} b{{dize:empty}}{{dize:serviceHost}}", settings, "f"),
        "a chat.example.test bchat.example.test");
    EXPECT_EQ(fill_settings("{{ dize:x }} {dize:x} {{other:x}}", settings, "f"),
              "{{ dize:x }} {dize:x} {{other:x}}");
    try {
        fill_settings("x {{dize:nope}}", settings, "public/a.html");
        FAIL() << "unknown key accepted";
    } catch (const PackError& e) {
        EXPECT_NE(std::string(e.what()).find("public/a.html"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"nope\""), std::string::npos) << e.what();
    }
    EXPECT_THROW(fill_settings("{{dize:serviceHost", settings, "f"), PackError);
}

// The expected values come from the fixture settings file plus what load_settings adds. A null and
// a non-string value are both left out of the map.
TEST(LoadSettings, StringKeysAndDerivedOrigins) {
    Settings settings = load_settings(FIXTURE_SETTINGS);
    EXPECT_EQ(settings.at("productName"), "Fixture Chat");
    EXPECT_EQ(settings.at("serviceHost"), "chat.example.test");
    EXPECT_EQ(settings.at("serviceSocketOrigin"), "wss://chat.example.test:8443");
    EXPECT_FALSE(settings.contains("publicBaseUrl")); // null is not a string
    EXPECT_FALSE(settings.contains("retries"));
}

TEST(LoadSettings, PlainHttpOnlyForLoopback) {
    const fs::path file =
        fs::temp_directory_path() / ("settings-" + std::to_string(getpid()) + ".json");
    const auto with_origin = [&](const std::string& key, const std::string& origin) {
        // Rewrites the one temporary file with productName and a single origin key. The temporary
        // ofstream is destroyed, and so flushed and closed, at the end of this statement, before
        // load_settings reads the file.
        std::ofstream(file) << R"({"productName":"x",")" << key << R"(":")" << origin << R"("})";
        return file;
    };
    for (const char* origin :
         {"http://localhost:8787", "http://127.0.0.1:1", "http://[::1]:8787", "http://LOCALHOST",
          "https://chat.example", "https://10.0.0.1:8443", "http://app.localhost:1"})
        EXPECT_NO_THROW(load_settings(with_origin("serviceOrigin", origin))) << origin;
    for (const char* origin :
         {"http://chat.example", "http://10.0.0.1:8787", "HTTP://chat.example",
          "http://127.0.0.1.example", "http://localhost.example:80", "http://user@chat.example"}) {
        try {
            load_settings(with_origin("serviceOrigin", origin));
            ADD_FAILURE() << origin << " was accepted";
        } catch (const PackError& e) {
            EXPECT_NE(std::string(e.what()).find("plain http"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(load_settings(with_origin("publicBaseUrl", "http://tunnel.example")), PackError);
    fs::remove(file);
}

// Decodes into a buffer of exactly raw_size bytes. A stream longer than recorded fails the result
// check. A shorter one leaves a size that the caller compares with raw_size.
std::string decompress(const site::Asset& asset) {
    std::string out(asset.raw_size, '\0');
    std::size_t size = out.size();
    EXPECT_EQ(BrotliDecoderDecompress(asset.size, asset.data, &size,
                                      reinterpret_cast<uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(size);
    return out;
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PackedTable, HoldsEveryFileOnceCompressed) {
    const site::Table& table = fixture_site::table();
    // The fixture site folder sits next to the fixture settings file.
    const fs::path dir = fs::path(FIXTURE_SETTINGS).parent_path() / "site";

    std::vector<std::string> keys;
    for (const site::Asset& asset : table.assets)
        keys.emplace_back(asset.path);
    // Keys are absolute paths in sorted order, and every fixture file appears exactly once.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "/about.html", "/admin/index.html", "/client.js", "/credits/topup.html",
                        "/csp.html", "/desktop/splash.html", "/icon.svg", "/icons/a.png",
                        "/icons/b.png", "/icons/c.png", "/index.html", "/js/app.js",
                        "/js/lib/vendor.js", "/manifest.json", "/style.css"}));

    for (const site::Asset& asset : table.assets) {
        EXPECT_EQ(decompress(asset).size(), asset.raw_size) << asset.path;
    }
    // Untouched files are stored byte for byte.
    for (std::string_view key : {"/icons/a.png", "/js/lib/vendor.js", "/client.js", "/style.css"}) {
        // substr(1) drops the leading slash. With an absolute right-hand side, filesystem's
        // operator/ would discard dir.
        EXPECT_EQ(decompress(*table.find(key)), read(dir / key.substr(1))) << key;
    }
    const site::Asset *a = table.find("/icons/a.png"), *b = table.find("/icons/b.png"),
                      *c = table.find("/icons/c.png");
    // Comparing data pointers: byte-identical files point at one stored stream, while c has
    // different content.
    EXPECT_EQ(a->data, b->data) << "identical files share one stream";
    EXPECT_NE(a->data, c->data);
    // manifest.json is stored with its settings token already filled in from the fixture settings.
    EXPECT_EQ(decompress(*table.find("/manifest.json")),
              "{ \"name\": \"Fixture Chat\", \"start_url\": \"/\" }\n");

    std::vector<std::string> pages;
    for (const site::PageHashes& page : table.pages)
        pages.emplace_back(page.path);
    // Only .html files get a page entry, also in sorted order.
    EXPECT_EQ(pages,
              (std::vector<std::string>{"/about.html", "/admin/index.html", "/credits/topup.html",
                                        "/csp.html", "/desktop/splash.html", "/index.html"}));
    // Pages without inline script text carry no hashes; the admin page carries exactly one.
    EXPECT_TRUE(table.page_hashes("/about.html").empty());
    EXPECT_TRUE(table.page_hashes("/desktop/splash.html").empty());
    ASSERT_EQ(table.page_hashes("/admin/index.html").size(), 1u);
    EXPECT_EQ(table.page_hashes("/admin/index.html")[0],
              "'sha256-smHK31IyG9ZWIPUCw7wAV5hJaU2t4D3sbSl1Stxd7pM='");

    const std::string splash = decompress(*table.find("/desktop/splash.html"));
    // The splash page shows both packing steps: a style nonce planted in an uppercase tag and a
    // setting filled into its text.
    EXPECT_NE(splash.find("<STYLE" + kPlanted + " media=\"screen\">"), std::string::npos);
    EXPECT_NE(splash.find("resolving chat.example.test</p>"), std::string::npos);
}

struct RunResult {
    int status;
    std::string output;
};

// Builds a shell command with single-quoted paths and merges stderr into stdout, so errors land in
// output. It returns pclose's wait status, where 0 means the packer exited with code 0.
RunResult run_packer(const fs::path& site_dir, const fs::path& out_dir) {
    const std::string command = std::string(SITEPACK_PATH) + " --site '" + site_dir.string() +
                                "' --settings '" + FIXTURE_SETTINGS + "' --namespace t --source '" +
                                (out_dir / "t.cpp").string() + "' --header '" +
                                (out_dir / "t.hpp").string() + "' --quality 1 2>&1";
    RunResult result{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

// The first run succeeds even though js/lib/bundle.js holds an unknown key, because that file is
// not filled. A known key in ok.html is replaced. Adding bad.js with an unknown key to the same
// folder makes the second run fail. Its output names both the file and the key.
TEST(Packer, UnknownSettingsKeyFailsTheBuildNamingFileAndKey) {
    const fs::path root =
        fs::temp_directory_path() / ("sitepack-test-" + std::to_string(::getpid()));
    fs::create_directories(root / "site" / "js" / "lib");
    std::ofstream(root / "site" / "ok.html") << "<p>{{dize:serviceHost}}</p>";
    std::ofstream(root / "site" / "js" / "lib" / "bundle.js") << "/* {{dize:whatever}} */";
    RunResult ok = run_packer(root / "site", root);
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_TRUE(fs::exists(root / "t.cpp"));

    std::ofstream(root / "site" / "bad.js") << "var x = '{{dize:missingKey}}';";
    RunResult bad = run_packer(root / "site", root);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.output.find("bad.js"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find("missingKey"), std::string::npos) << bad.output;
    fs::remove_all(root);
}

// read_site follows links to files and to folders. It keys each file by its path inside the site
// folder, not by the link target, and the keys come out sorted.
TEST(ReadSite, SymlinksAreKeyedByTheirPathInTheFolder) {
    const fs::path root =
        fs::temp_directory_path() / ("sitepack-links-" + std::to_string(::getpid()));
    fs::create_directories(root / "site" / "icons");
    fs::create_directories(root / "elsewhere" / "shared");
    std::ofstream(root / "elsewhere" / "logo.svg") << "<svg/>";
    std::ofstream(root / "elsewhere" / "shared" / "a.js") << "a()";
    std::ofstream(root / "site" / "index.html") << "<p>x</p>";
    // The link target is relative to the link's own folder, so two levels up from site/icons.
    fs::create_symlink("../../elsewhere/logo.svg", root / "site" / "icons" / "logo.svg");
    fs::create_symlink("../elsewhere/shared", root / "site" / "shared");

    std::vector<std::string> keys;
    for (const File& file : read_site(root / "site", Settings{}).files)
        keys.push_back(file.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"/icons/logo.svg", "/index.html", "/shared/a.js"}));
    fs::remove_all(root);
}

} // namespace
} // namespace tolvar::sitepack
