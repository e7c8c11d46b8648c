/*
 * Runs the update client against a local HTTPS server and a throwaway CA, and runs the installer
 * against shell scripts placed first on a search path. UpdateClientTest builds the server, CA,
 * signing key and a signed package once per suite; each test sets answers by path, calls check()
 * or download(), then reads back what the server was asked. InstallTest gives each test a fresh
 * directory whose bin holds scripts named after the package and privilege tools; they log their
 * arguments and copy the package they receive, so install() is judged by that log and copy.
 */
#include "plugins/updater/installer.hpp"
#include "plugins/updater/update_client.hpp"

#include "https_server.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <sys/stat.h>

using namespace tolvar;
using namespace tolvar::updater;
namespace fs = std::filesystem;

namespace {

// Works for any variant result that may hold an Error; returning "(no error)" on success lets one
// EXPECT_EQ both assert success and print the real message when it fails.
std::string error_of(const auto& result) {
    const Error* error = std::get_if<Error>(&result);
    return error ? error->message : "(no error)";
}

// The span points into text without copying, so it stays valid only while the caller's string
// lives; every use here passes a fixture member or a local that outlives the call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

// One server, one CA and one key for every test of the client.
class UpdateClientTest : public ::testing::Test {
  protected:
    // Order matters: the server loads the certificate the CA wrote, and the package file must
    // exist before key_->sign reads it.
    static void SetUpTestSuite() {
        dir_ = new fs::path(test::temp_dir("client"));
        ca_ = new test::ThrowawayCa(*dir_ / "ca");
        key_ = new test::MinisignKey(*dir_ / "key");
        server_ = new test::HttpsServer(*ca_);
        // A package of a few chunks, and its signature made by the minisign tool.
        package_ = new std::string();
        // Byte i is i * 7 truncated to a char, so 300000 bytes of varied content come out where
        // any single flipped byte changes the data.
        for (int i = 0; i < 300000; ++i)
            package_->push_back(static_cast<char>(i * 7));
        test::write_bytes(*dir_ / "package", *package_);
        signature_ = new std::string(key_->sign(*dir_ / "package"));
    }
    // The server is deleted first, which quits and joins its thread before the files under the
    // test directory are removed.
    static void TearDownTestSuite() {
        delete server_;
        // dir_ came from test::temp_dir, and removing its parent takes everything made under it,
        // the CA and key directories included.
        fs::remove_all(dir_->parent_path());
        delete ca_;
        delete key_;
        delete package_;
        delete signature_;
        delete dir_;
    }
    // Clearing both the answers and the records gives each test an empty server: any path it has
    // not set answers 404, and asked() shows only its own requests.
    void SetUp() override { server_->forget(); }

    // By position the config carries the endpoints, the public key, current version 0.9.1, the
    // kind, target linux, arch x86_64 and the CA file; passing the CA file is what lets the client
    // trust the throwaway server.
    static UpdateClient client(std::vector<std::string> endpoints = {},
                               BundleKind kind = BundleKind::rpm) {
        if (endpoints.empty())
            endpoints = {server_->origin() + "/api/updater/{{target}}/{{current_version}}"};
        return UpdateClient(ClientConfig{endpoints, key_->pubkey(), "0.9.1", kind, "linux",
                                         "x86_64", ca_->ca_file().string()});
    }
    // Builds the static manifest form; platforms is the comma-joined text of platform() entries
    // placed inside the platforms object.
    static std::string manifest(const std::string& version, const std::string& platforms) {
        return R"({"version":")" + version +
               R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",)" + R"("platforms":{)" +
               platforms + "}}";
    }
    // Every entry carries the real signature of package_, so a download from an entry's URL that
    // serves package_ verifies.
    static std::string platform(const std::string& name, const std::string& url) {
        return "\"" + name + R"(":{"url":")" + url + R"(","signature":")" + *signature_ + "\"}";
    }
    static void answer_manifest(const std::string& body) {
        server_->answer("/api/updater/linux/0.9.1", {200, body});
    }

    static inline fs::path* dir_ = nullptr;
    static inline test::ThrowawayCa* ca_ = nullptr;
    static inline test::MinisignKey* key_ = nullptr;
    static inline test::HttpsServer* server_ = nullptr;
    static inline std::string* package_ = nullptr;
    static inline std::string* signature_ = nullptr;
};

// A 204 answer still yields the success alternative, holding an empty optional; exactly one
// request is made, with the JSON Accept header and a User-Agent that ends in the current version.
TEST_F(UpdateClientTest, AsksTheTemplatePathAnd204MeansNoUpdate) {
    server_->answer("/api/updater/linux/0.9.1", {204, ""});
    const auto result = client().check();
    ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(result)) << error_of(result);
    EXPECT_FALSE(std::get<std::optional<Update>>(result));
    const auto asked = server_->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/api/updater/linux/0.9.1");
    EXPECT_EQ(asked[0].accept, "application/json");
    EXPECT_EQ(asked[0].user_agent, "tolvar-dize-updater/0.9.1");
}

// The manifest offers the current version 0.9.1 with a matching platform, yet nothing newer means
// no update.
TEST_F(UpdateClientTest, SameVersionIsNoUpdate) {
    answer_manifest(manifest("0.9.1", platform("linux-x86_64", server_->origin() + "/p")));
    const auto result = client().check();
    ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(result)) << error_of(result);
    EXPECT_FALSE(std::get<std::optional<Update>>(result));
}

// The client's kind is rpm, so it tries linux-x86_64-rpm and then linux-x86_64; the -deb entry is
// never a candidate and the plain entry wins.
TEST_F(UpdateClientTest, PlainPlatformAfterTheKindsIsMissingAndNeitherFails) {
    answer_manifest(
        manifest("1.0.0", platform("linux-x86_64", server_->origin() + "/plain") + "," +
                              platform("linux-x86_64-deb", server_->origin() + "/deb")));
    const auto result = client().check();
    ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(result)) << error_of(result);
    const auto& update = std::get<std::optional<Update>>(result);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "1.0.0");
    EXPECT_EQ(update->download_url, server_->origin() + "/plain");
    EXPECT_EQ(update->notes, "Fixes");

    // Only an aarch64 entry is left, so neither name matches and the error lists both names in the
    // order tried.
    answer_manifest(manifest("1.0.0", platform("linux-aarch64", server_->origin() + "/arm")));
    EXPECT_EQ(error_of(client().check()),
              "None of the fallback platforms `linux-x86_64-rpm, linux-x86_64` were found in the "
              "response `platforms` object");
}

TEST_F(UpdateClientTest, RefusesPlainHttpEndpointsWithoutAsking) {
    // Same host and port as the server but on plain http, so only the scheme can cause the
    // refusal.
    const std::string http =
        "http://localhost:" + server_->origin().substr(server_->origin().rfind(':') + 1);
    // The second list starts with a valid https endpoint and still fails, and asked() stays empty
    // afterwards, so every endpoint is checked before any request is sent.
    for (const std::vector<std::string>& endpoints :
         {std::vector<std::string>{http + "/api/updater/{{target}}/{{current_version}}"},
          std::vector<std::string>{server_->origin() + "/x", "http://127.0.0.1:1/x"}})
        EXPECT_EQ(error_of(client(endpoints).check()),
                  "The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_TRUE(server_->asked().empty());
}

// The first endpoint answers 500 and the client moves on to the second, which supplies the update.
TEST_F(UpdateClientTest, FailedEndpointsFallThroughAndTheLastErrorIsTold) {
    server_->answer("/first/linux", {500, "down"});
    server_->answer("/second/linux",
                    {200, manifest("2.0.0", platform("linux-x86_64-rpm", "https://d/x"))});
    const auto result =
        client({server_->origin() + "/first/{{target}}", server_->origin() + "/second/{{target}}"})
            .check();
    ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(result)) << error_of(result);
    EXPECT_EQ(std::get<std::optional<Update>>(result)->download_url, "https://d/x");

    // /gone was never set, so the server answers 404; the reported error is that last failure, not
    // the earlier 500.
    EXPECT_EQ(
        error_of(
            client({server_->origin() + "/first/{{target}}", server_->origin() + "/gone"}).check()),
        "the update endpoint answered with status: 404");
}

// The 204 answer is set so that a connection which passes the certificate checks reports no error,
// leaving failed requests as the only cause of an error here.
TEST_F(UpdateClientTest, CertificatesAreChecked) {
    server_->answer("/api/updater/linux/0.9.1", {204, ""});
    // The system's authorities do not know the throwaway one.
    UpdateClient untrusting(
        ClientConfig{{server_->origin() + "/api/updater/{{target}}/{{current_version}}"},
                     key_->pubkey(),
                     "0.9.1",
                     BundleKind::rpm,
                     "linux",
                     "x86_64",
                     ""});
    // An empty CA file leaves only the system's authorities, and the check fails with a message
    // containing "request failed".
    EXPECT_NE(error_of(untrusting.check()).find("request failed"), std::string::npos);
    // A certificate for another name: 127.0.0.1 is in it, 127.0.0.2 is not.
    const std::string port = server_->origin().substr(server_->origin().rfind(':') + 1);
    EXPECT_EQ(error_of(client({"https://127.0.0.1:" + port +
                               "/api/updater/{{target}}/{{current_version}}"})
                           .check()),
              "(no error)");
    EXPECT_NE(error_of(client({"https://127.0.0.2:" + port + "/x"}).check()).find("request failed"),
              std::string::npos);
}

// options.target replaces linux in the path, so the server is asked /api/updater/custom/0.9.1 and
// the manifest served there is the one read.
TEST_F(UpdateClientTest, CallerOptionsReachTheRequest) {
    server_->answer("/api/updater/custom/0.9.1",
                    {200, manifest("1.0.0", platform("linux-x86_64", "https://d/x"))});
    RequestOptions options;
    options.headers = {{"X-Test", "yes"}, {"Accept", "application/vnd.test+json"}};
    options.target = "custom";
    // With a named target only that platform is looked for, and the manifest holds just
    // linux-x86_64, so the named-platform error comes back.
    EXPECT_EQ(error_of(client().check(options)),
              "the platform `custom` was not found in the response `platforms` object");
    const auto asked = server_->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].custom, "yes");
    // A caller's Accept replaces the client's default application/json, and X-Test reaches the
    // server unchanged.
    EXPECT_EQ(asked[0].accept, "application/vnd.test+json");

    // A header name containing a space gives the same message check_header returns for it.
    options.headers = {{"Bad Header", "x"}};
    EXPECT_EQ(error_of(client().check(options)), "invalid HTTP header name");
}

TEST_F(UpdateClientTest, DownloadReportsProgressAndVerifies) {
    // Both body forms are served: with Content-Length the started event carries the size, while
    // chunked answers have no length, so content_length is empty.
    for (bool chunked : {false, true}) {
        server_->answer("/package", {200, *package_, "application/octet-stream", chunked});
        Update update;
        update.download_url = server_->origin() + "/package";
        update.signature = *signature_;
        std::vector<DownloadEvent> events;
        const auto result =
            client().download(update, [&](const DownloadEvent& e) { events.push_back(e); });
        ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(result)) << error_of(result);
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(result).size(), package_->size());
        // At least a started event, one or more chunk events and a finished event; summing
        // chunk_length over all of them must give exactly the package size, so no bytes are
        // counted twice or skipped.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started);
        EXPECT_EQ(events.front().content_length,
                  chunked ? std::nullopt : std::optional<std::uint64_t>(package_->size()));
        EXPECT_EQ(events.back().kind, DownloadEvent::Kind::finished);
        const std::size_t sum = std::accumulate(
            events.begin(), events.end(), std::size_t{0},
            [](std::size_t n, const DownloadEvent& e) { return n + e.chunk_length; });
        EXPECT_EQ(sum, package_->size()) << "chunked " << chunked;
        EXPECT_EQ(server_->asked().back().accept, "application/octet-stream");
    }
}

TEST_F(UpdateClientTest, TamperedPackageOrSignatureIsRefused) {
    Update update;
    update.download_url = server_->origin() + "/package";
    update.signature = *signature_;

    std::string changed = *package_;
    // XOR with 0x20 always changes the byte, so the served package differs in one place from what
    // was signed.
    changed[12345] ^= 0x20;
    server_->answer("/package", {200, changed, "application/octet-stream"});
    EXPECT_EQ(error_of(client().download(update, nullptr)),
              "the package's signature does not verify");

    server_->answer("/package", {200, *package_, "application/octet-stream"});
    std::string signature_file = test::unbase64(*signature_);
    // Skips the first line of the decoded signature file and points into the second.
    const std::size_t line = signature_file.find('\n') + 1;
    // Swapping between A and B always changes the character and keeps it a base64 letter, so the
    // line still decodes but to different bytes; only that an error occurs is checked.
    signature_file[line + 30] = signature_file[line + 30] == 'A' ? 'B' : 'A';
    update.signature = test::base64(signature_file);
    EXPECT_NE(error_of(client().download(update, nullptr)), "(no error)");

    // A failing status is reported with its number before any verification happens.
    server_->answer("/package", {403, "no"});
    update.signature = *signature_;
    EXPECT_EQ(error_of(client().download(update, nullptr)),
              "Download request failed with status: 403");
}

// The install step, with stand-ins for the privilege tools and the package tools first on PATH.
class InstallTest : public ::testing::Test {
  protected:
    // bin_ goes first on the search path so the scripts shadow the real tools, while /usr/bin and
    // /bin still supply sh, basename, cat and cp to the scripts.
    void SetUp() override {
        dir_ = test::temp_dir("install");
        bin_ = dir_ / "bin";
        fs::create_directories(bin_);
        log_ = dir_ / "log";
        target_.search_path = bin_.string() + ":/usr/bin:/bin";
        target_.temp_dir = (dir_ / "tmp").string();
        fs::create_directories(target_.temp_dir);
        // The package tools record how they were called and a copy of the package.
        for (const char* tool : {"dpkg", "rpm"})
            script(tool, "echo \"$(basename \"$0\") $1\" >> '" + log_.string() +
                             "'\n"
                             "cp \"$2\" '" +
                             (dir_ / "installed").string() +
                             "'\n"
                             "exit $(cat '" +
                             (dir_ / "tool-exit").string() + "' 2>/dev/null || echo 0)\n");
    }
    // The parent of the path temp_dir returned is removed, taking the scripts, log and copies with
    // it.
    void TearDown() override { fs::remove_all(dir_.parent_path()); }

    // The shebang plus owner_all permissions make the file runnable as a program found on the
    // search path.
    void script(const std::string& name, const std::string& body) {
        test::write_bytes(bin_ / name, "#!/bin/sh\n" + body);
        fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    std::string log() const { return test::read_text(log_); }

    fs::path dir_, bin_, log_;
    InstallTarget target_;
    // Both packages end in 100 filler bytes; only their leading bytes tell install() which kind
    // they are, as the mismatched-kind cases below show.
    const std::string deb_ = std::string("!<arch>\ndebian-binary   ") + std::string(100, 'd');
    const std::string rpm_ = std::string("\xED\xAB\xEE\xDB\x03\x00", 6) + std::string(100, 'r');
};

TEST_F(InstallTest, PackagesGoThroughThePrivilegeTool) {
    // This pkexec logs the basename of the program it is asked to run and then execs the full
    // command, so the log shows the privilege tool ahead of the package tool.
    script("pkexec",
           "echo \"pkexec $(basename \"$1\")\" >> '" + log_.string() + "'\nexec \"$@\"\n");
    target_.kind = BundleKind::deb;
    EXPECT_FALSE(install(bytes_of(deb_), target_));
    // dpkg is called with -i and receives exactly the deb bytes, as the copied file shows.
    EXPECT_EQ(log(), "pkexec dpkg\ndpkg -i\n");
    EXPECT_EQ(test::read_text(dir_ / "installed"), deb_);
    // Nothing staged is left behind.
    EXPECT_TRUE(fs::is_empty(target_.temp_dir));

    target_.kind = BundleKind::rpm;
    EXPECT_FALSE(install(bytes_of(rpm_), target_));
    EXPECT_NE(log().find("rpm -U\n"), std::string::npos);

    // From here the package tools exit with 1; the failure message depends on the kind, with deb
    // naming the package type.
    test::write_bytes(dir_ / "tool-exit", "1");
    EXPECT_EQ(install(bytes_of(rpm_), target_)->message, "Failed to install package");
    target_.kind = BundleKind::deb;
    EXPECT_EQ(install(bytes_of(deb_), target_)->message, "Failed to install .deb package");

    // pkexec now refuses with 126, which install reports as failed or cancelled authentication.
    script("pkexec", "exit 126\n");
    EXPECT_EQ(install(bytes_of(deb_), target_)->message, "Authentication failed or was cancelled");
    // The bytes must be the kind this copy was installed from.
    EXPECT_EQ(install(bytes_of(rpm_), target_)->message, "invalid updater binary format");
    target_.kind = BundleKind::unknown;
    EXPECT_EQ(install(bytes_of(deb_), target_)->message, "invalid updater binary format");
}

TEST_F(InstallTest, SudoTakesThePasswordFromTheDialog) {
    // zenity answers the password and records how it was asked; sudo checks it on its input.
    script("zenity", "echo \"zenity $*\" >> '" + log_.string() +
                         "'\n"
                         "[ -f '" +
                         (dir_ / "cancel").string() + "' ] && exit 1\necho s3cret\n");
    // This sudo reads one line from its input and fails unless it is s3cret, skips options up to
    // --, and runs the rest; a -v among the options ends it with success before any command.
    script(
        "sudo",
        "read -r password\n[ \"$password\" = s3cret ] || exit 1\n"
        "while [ \"$1\" != -- ]; do [ \"$1\" = -v ] && exit 0; shift; done\nshift\nexec \"$@\"\n");
    target_.kind = BundleKind::deb;
    // No pkexec script is placed in bin for this test; the log records how zenity was asked and
    // then the dpkg run that followed.
    EXPECT_FALSE(install(bytes_of(deb_), target_));
    const std::string asked = log();
    EXPECT_NE(
        asked.find("zenity --entry --hide-text --title Authentication Required --text Enter your "
                   "password to install the update:"),
        std::string::npos)
        << asked;
    EXPECT_NE(asked.find("dpkg -i"), std::string::npos);

    // With the cancel file zenity exits 1 before printing, and with wrong printed instead sudo
    // rejects the password; both give the same message.
    test::write_bytes(dir_ / "cancel", "");
    EXPECT_EQ(install(bytes_of(deb_), target_)->message, "Authentication failed or was cancelled");
    fs::remove(dir_ / "cancel");
    script("zenity", "echo wrong\n");
    EXPECT_EQ(install(bytes_of(deb_), target_)->message, "Authentication failed or was cancelled");
}

TEST_F(InstallTest, AppImageIsReplacedOnItsOwnMount) {
    // The image is 11 header bytes followed by "new"; the length argument keeps the embedded zero
    // byte.
    const std::string image = std::string("\x7F"
                                          "ELF\x02\x01\x01\x00"
                                          "AI\x02",
                                          11) +
                              "new";
    const fs::path running = dir_ / "apps" / "Tolvar.AppImage";
    fs::create_directories(running.parent_path());
    test::write_bytes(running, "old image");
    // Unusual permissions let the test see that the replacement keeps the old file's mode rather
    // than a default.
    fs::permissions(running, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    target_.kind = BundleKind::appimage;
    target_.appimage_path = running.string();
    // With no temp directory given, the install still replaces the image in place.
    target_.temp_dir.clear();
    EXPECT_FALSE(install(bytes_of(image), target_));
    EXPECT_EQ(test::read_text(running), image);
    EXPECT_EQ(fs::status(running).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Only the image remains in its directory, so nothing staged is left behind.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(running.parent_path()), fs::directory_iterator()), 1);

    // Staging on another file system cannot be renamed over the image.
    struct stat here {
    }, shm{};
    // The cross-device case runs only where /dev/shm exists and sits on a different device from
    // the image; elsewhere it is skipped and the test still passes.
    if (::stat(running.parent_path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
        here.st_dev != shm.st_dev) {
        target_.temp_dir = "/dev/shm";
        EXPECT_EQ(install(bytes_of(image), target_)->message,
                  "temp directory is not on the same mount point as the AppImage");
    }
    // Two missing levels under the test directory make install report that it could not create the
    // temporary directory.
    target_.temp_dir = (dir_ / "missing" / "deeper").string();
    EXPECT_EQ(install(bytes_of(image), target_)->message, "failed to create temporary directory");
}
