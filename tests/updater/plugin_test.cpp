/*
 * Exercises the updater plugin's check, download and install commands end to end, against a local
 * HTTPS server signed by a throwaway CA, a fresh minisign key, and two shell scripts named pkexec
 * and rpm. SetUp serves a signed package and a manifest naming version 1.2.0, then builds the
 * plugin for version 0.9.1 with rpm packages. Each test drives the plugin through call(), which
 * spins the default GLib main context until the plugin answers. The plugin keeps state between
 * calls: a download needs an earlier check, and an install needs an earlier download.
 */
#include "plugins/updater/updater_plugin.hpp"

#include "https_server.hpp"

#include <gtest/gtest.h>

using namespace tolvar;
namespace fs = std::filesystem;

namespace {

// Records the one answer a command gives.
struct Recorder : shell::CommandReply::Sink {
    // The slot is shared because the sink itself is handed over by unique_ptr, while the test
    // keeps reading the result through its own copy of the pointer.
    explicit Recorder(std::shared_ptr<std::optional<shell::CommandResult>> out)
        : out(std::move(out)) {}
    // Filling the optional is what ends the waiting loops in call() and in the overlapping-call
    // test.
    void answer(shell::CommandResult result) override { *out = std::move(result); }
    std::shared_ptr<std::optional<shell::CommandResult>> out;
};

} // namespace

// The plugin's commands, as a granted page would call them: each answers on the event loop.
class UpdaterPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // temp_dir makes a fresh directory and appends "plugin", so TearDown removes the parent to
        // take the whole made directory.
        dir_ = test::temp_dir("plugin");
        ca_ = std::make_unique<test::ThrowawayCa>(dir_ / "ca");
        key_ = std::make_unique<test::MinisignKey>(dir_ / "key");
        server_ = std::make_unique<test::HttpsServer>(*ca_);
        // 4 + 200000 = 200004 bytes, the size the download test expects for both received and
        // contentLength.
        package_ = std::string("\xED\xAB\xEE\xDB", 4) + std::string(200000, 'r');
        test::write_bytes(dir_ / "p.rpm", package_);
        server_->answer("/p.rpm", {200, package_, "application/octet-stream"});
        // The package must already be on disk (written just above) before sign() runs, so the
        // signature in the manifest covers exactly the bytes the server sends.
        server_->answer(
            "/api/updater/linux/0.9.1",
            {200, R"({"version":"1.2.0","notes":"n","platforms":{"linux-x86_64":{"url":")" +
                      server_->origin() + R"(/p.rpm","signature":")" + key_->sign(dir_ / "p.rpm") +
                      "\"}}}"});
        // Stand-ins: the privilege tool runs the command; the package tool records the package.
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "tmp");
        // This pkexec script just execs its arguments, so the privileged step runs as the test
        // user; the rpm script copies its second argument to installed.rpm, which the tests read
        // to see what was installed.
        script("pkexec", "exec \"$@\"\n");
        script("rpm", "cp \"$2\" '" + (dir_ / "installed.rpm").string() + "'\n");

        const nlohmann::json section{
            {"endpoints", {server_->origin() + "/api/updater/{{target}}/{{current_version}}"}},
            {"pubkey", key_->pubkey()},
            {"active", true},
            {"dialog", true}};
        auto client = plugins::updater_client_config(section, "0.9.1", updater::BundleKind::rpm);
        // Without the throwaway CA file, the client could not verify the local server's
        // certificate.
        client.ca_file = ca_->ca_file().string();
        plugin_ = std::make_unique<plugins::UpdaterPlugin>(
            section, client,
            updater::InstallTarget{updater::BundleKind::rpm, "",
                                   (dir_ / "bin").string() + ":/usr/bin:/bin",
                                   (dir_ / "tmp").string()});
    }
    // The server goes first, before the directory holding its CA files is removed.
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_.parent_path());
    }
    void script(const std::string& name, const std::string& body) {
        test::write_bytes(dir_ / "bin" / name, "#!/bin/sh\n" + body);
        // owner_all includes the execute bit; without it the scripts could not run.
        fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
    }

    shell::CommandResult call(const char* command, nlohmann::json args = nlohmann::json::object()) {
        auto out = std::make_shared<std::optional<shell::CommandResult>>();
        plugin_->invoke(command, args, {"main", server_->origin()},
                        shell::CommandReply(std::make_unique<Recorder>(out)));
        // This blocks until an answer arrives, so a command that never answers hangs the test
        // rather than failing it.
        while (!*out)
            g_main_context_iteration(nullptr, TRUE);
        return std::move(**out);
    }
    // Mapping success to "(no error)" lets each assertion compare strings and print the real
    // message when it fails.
    static std::string error_of(const shell::CommandResult& result) {
        const auto* error = std::get_if<shell::CommandError>(&result);
        return error ? error->message : "(no error)";
    }

    fs::path dir_;
    std::unique_ptr<test::ThrowawayCa> ca_;
    std::unique_ptr<test::MinisignKey> key_;
    std::unique_ptr<test::HttpsServer> server_;
    std::unique_ptr<plugins::UpdaterPlugin> plugin_;
    std::string package_;
};

TEST_F(UpdaterPluginTest, CheckDownloadInstallInTurn) {
    // Both are refused before any check, because the plugin holds no manifest or package yet.
    EXPECT_EQ(error_of(call("download")), "there is no update to download; check first");
    EXPECT_EQ(error_of(call("install")), "there is no downloaded update to install");

    const auto checked = call("check", {{"headers", {{"X-Test", "1"}}}, {"timeout", 30000}});
    ASSERT_EQ(error_of(checked), "(no error)");
    const auto& record = std::get<nlohmann::json>(checked);
    EXPECT_EQ(record["version"], "1.2.0");
    EXPECT_EQ(record["currentVersion"], "0.9.1");
    EXPECT_EQ(record["body"], "n");
    EXPECT_EQ(record["downloadUrl"], server_->origin() + "/p.rpm");
    EXPECT_EQ(record["rawJson"]["version"], "1.2.0");
    // The check set the certificate variables the system's TLS stack may read.
    EXPECT_NE(g_getenv("SSL_CERT_FILE"), nullptr);
    EXPECT_NE(g_getenv("SSL_CERT_DIR"), nullptr);

    const auto downloaded = call("download");
    ASSERT_EQ(error_of(downloaded), "(no error)");
    // The whole 200004-byte package arrived, and the length the server declared matches.
    EXPECT_EQ(std::get<nlohmann::json>(downloaded)["received"], package_.size());
    EXPECT_EQ(std::get<nlohmann::json>(downloaded)["contentLength"], package_.size());
    // The check's headers go with the download too.
    EXPECT_EQ(server_->asked().back().custom, "1");

    // The rpm script copied the downloaded file, so installed.rpm must equal the served package
    // byte for byte.
    EXPECT_EQ(error_of(call("install")), "(no error)");
    EXPECT_EQ(test::read_text(dir_ / "installed.rpm"), package_);
}

TEST_F(UpdaterPluginTest, TamperedDownloadIsNeverInstalled) {
    ASSERT_EQ(error_of(call("check")), "(no error)");
    std::string changed = package_;
    // Flipping one bit at offset 1000, inside the run of 'r' bytes, keeps the size the same but
    // must break the signature.
    changed[1000] ^= 1;
    server_->answer("/p.rpm", {200, changed, "application/octet-stream"});
    EXPECT_EQ(error_of(call("download_and_install")), "the package's signature does not verify");
    EXPECT_FALSE(fs::exists(dir_ / "installed.rpm"));
    // A download that fails verification leaves nothing behind to install.
    EXPECT_EQ(error_of(call("install")), "there is no downloaded update to install");

    server_->answer("/p.rpm", {200, package_, "application/octet-stream"});
    // No new check is needed: the earlier check's result survives the failed download.
    EXPECT_EQ(error_of(call("download_and_install")), "(no error)");
    EXPECT_TRUE(fs::exists(dir_ / "installed.rpm"));
}

TEST_F(UpdaterPluginTest, BadOptionsAndOverlappingCallsAreRefused) {
    EXPECT_EQ(error_of(call("check", {{"headers", {{"Bad Name", "x"}}}})),
              "invalid HTTP header name");
    EXPECT_EQ(error_of(call("check", {{"headers", {{"X", "a\nb"}}}})),
              "failed to parse header value");
    // A timeout given as a string is rejected as a whole.
    EXPECT_EQ(error_of(call("check", {{"timeout", "soon"}})), "invalid updater options");

    // A second call while one runs is answered at once.
    auto first = std::make_shared<std::optional<shell::CommandResult>>();
    // This first check is not waited on, so it is still running when the next call arrives; call()
    // returns at once because the refusal is immediate.
    plugin_->invoke("check", nlohmann::json::object(), {"main", ""},
                    shell::CommandReply(std::make_unique<Recorder>(first)));
    EXPECT_EQ(error_of(call("check")), "an update step is already running");
    // Then the loop runs until the first check finishes, and it must still succeed.
    while (!*first)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(error_of(**first), "(no error)");
}

TEST_F(UpdaterPluginTest, DevelopmentOriginOverPlainHttpIsRefused) {
    // The development settings' service origin: the check refuses it before asking anything.
    plugin_ = std::make_unique<plugins::UpdaterPlugin>(
        nlohmann::json{
            {"endpoints", {"http://localhost:8787/api/updater/{{target}}/{{current_version}}"}},
            {"pubkey", key_->pubkey()}},
        "0.9.1");
    // The refusal is for the plain http scheme, even though the host is loopback.
    EXPECT_EQ(error_of(call("check")),
              "The configured updater endpoint must use a secure protocol like `https`.");
    // No request reached the server, which shows the check stopped before any network traffic.
    EXPECT_TRUE(server_->asked().empty());
}
