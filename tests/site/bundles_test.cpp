// The program's own embedded site carries the pages' dependency bundles byte for byte, answered as
// scripts, and the wallet connector with its settings filled in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "site/origin.hpp"
#include "site/csp.hpp"
#include "site/response.hpp"
#include "tolvar_public_site.hpp"

namespace tolvar::site {
namespace {

// Reads the whole file in binary mode so the comparison below is byte for byte. A file that cannot
// be opened yields an empty string, which the size assertion then reports.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Requests are built by putting the local scheme origin in front of the path, so each lookup goes
// through the same URI resolution as a page load.
Response get(std::string_view path) {
    // The policy is parsed once and then reused by every call.
    static const ContentSecurityPolicy policy =
        ContentSecurityPolicy::parse(configured_policy_text("http://localhost:8787"));
    return build_response(public_site::table(), policy, "tolvar://localhost" + std::string(path));
}

TEST(EmbeddedBundles, EachBundleIsAnsweredAsAScriptWithTheBytesOfItsFile) {
    for (const char* name : {"ethers.umd.min.js", "buffer-polyfill.iife.min.js",
                             "solana-web3.iife.min.js", "qrcode.min.js"}) {
        const std::string file = read_file(std::string(PUBLIC_DIR) + "/js/lib/" + name);
        // The size floor separates a real bundle from an absent or stub file, and the message
        // names the script that produces the bundles.
        ASSERT_GT(file.size(), 10000u) << name << ": run scripts/bundles.sh";
        // The "?v=1" query checks that a query string does not stop the lookup from finding the
        // bundle.
        Response r = get(std::string("/js/lib/") + name + "?v=1");
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.content_type, "text/javascript") << name;
        EXPECT_TRUE(r.body.view() == file) << name << ": embedded bytes differ from the file";
    }
}

TEST(EmbeddedBundles, WalletScriptsCarryTheirSettings) {
    Response wallet = get("/js/wallet.js");
    ASSERT_EQ(wallet.status, 200);
    EXPECT_EQ(wallet.content_type, "text/javascript");
    // No "{{dize:" token may be left in the served script; every setting must have been filled in.
    EXPECT_EQ(wallet.body.view().find("{{dize:"), std::string_view::npos);
    const std::string settings = read_file(std::string(SETTINGS_FILE));
    const std::string key = "\"solanaRpcUrl\": \"";
    const auto at = settings.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::string rpc = settings.substr(at + key.size(), settings.find('"', at + key.size()) - at - key.size());
    // The value must appear inside single quotes, as a string literal in the served script.
    EXPECT_NE(wallet.body.view().find("'" + rpc + "'"), std::string_view::npos) << rpc;
    EXPECT_EQ(get("/js/wallet-ui.css").content_type, "text/css");
}

} // namespace
} // namespace tolvar::site
