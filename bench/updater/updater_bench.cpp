// Check, download and verify of a 50 MB package from a loopback HTTPS server, against curl plus
// `minisign -V` on the same file in the same run; and the same download without a progress
// listener, to see what the progress events cost.
#include "plugins/updater/update_client.hpp"

#include "https_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

using namespace tolvar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// 50 MiB, which is 52.4 MB in the decimal units printed below (52428800 / 1e6). It is a multiple
// of 8, so the 8-byte fill loop ends exactly at the last byte.
constexpr std::size_t package_size = 50 * 1024 * 1024;
constexpr int rounds = 5;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the middle element after sorting: index 2 of the 5 rounds, and the higher of the middle
// pair for an even count.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    const fs::path dir = test::temp_dir("bench");
    test::ThrowawayCa ca(dir / "ca");
    test::MinisignKey key(dir / "key");
    std::string package(package_size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < package.size(); i += 8) {
        // Each xorshift step yields 8 pseudo-random bytes from the fixed seed, so every run serves
        // the same package.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(package.data() + i, &x, 8);
    }
    test::write_bytes(dir / "package.rpm", package);
    // One signature serves both paths. The update record carries it as text, and curl's copy gets
    // it decoded into "curl.rpm.minisig", the name minisign -V looks for beside "curl.rpm".
    const std::string signature = key.sign(dir / "package.rpm");
    test::write_bytes(dir / "curl.rpm.minisig", test::unbase64(signature));

    test::HttpsServer server(ca);
    server.answer("/package.rpm", {200, package, "application/octet-stream"});
    server.answer("/api/updater/linux/0.9.1",
                  {200, R"({"version":"1.0.0","platforms":{"linux-x86_64-rpm":{"url":")" +
                            server.origin() + R"(/package.rpm","signature":")" + signature +
                            "\"}}}"});
    package.clear();
    package.shrink_to_fit();

    // The endpoint uses the same {{target}}/{{current_version}} template as the program, with
    // current version "0.9.1", so check is expected to reach the "/api/updater/linux/0.9.1" answer
    // registered above.
    updater::UpdateClient client(
        updater::ClientConfig{{server.origin() + "/api/updater/{{target}}/{{current_version}}"},
                              key.pubkey(),
                              "0.9.1",
                              updater::BundleKind::rpm,
                              "linux",
                              "x86_64",
                              ca.ca_file().string()});

    auto client_round = [&](bool listen) {
        const auto start = Clock::now();
        auto checked = client.check();
        // std::get throws bad_variant_access if check returns its other alternative, which ends
        // the bench.
        const auto& update = std::get<std::optional<updater::Update>>(checked);
        std::size_t events = 0, received = 0;
        updater::DownloadListener listener = [&](const updater::DownloadEvent& e) {
            ++events;
            received += e.chunk_length;
        };
        // Passing nullptr gives the quiet variant. With the listener, events are counted and chunk
        // lengths summed, so the check below can require the progress to add up to exactly
        // package_size.
        auto bytes = client.download(*update, listen ? listener : nullptr);
        if (!std::holds_alternative<std::vector<std::uint8_t>>(bytes)) {
            std::fprintf(stderr, "download failed: %s\n",
                         std::get<updater::Error>(bytes).message.c_str());
            std::exit(1);
        }
        if (listen && received != package_size) {
            std::fprintf(stderr, "progress added up to %zu of %zu\n", received, package_size);
            std::exit(1);
        }
        // The time covers check, download and verify together, which matches curl_round's two
        // fetches plus minisign.
        return std::pair{seconds_since(start), events};
    };
    auto curl_round = [&] {
        // Each baseline round starts three child processes, and their start-up is part of what the
        // baseline costs.
        const std::string cacert = "--cacert '" + ca.ca_file().string() + "' ";
        const auto start = Clock::now();
        test::run("curl -sf " + cacert + "-o /dev/null '" + server.origin() +
                  "/api/updater/linux/0.9.1'");
        test::run("curl -sf " + cacert + "-o '" + (dir / "curl.rpm").string() + "' '" +
                  server.origin() + "/package.rpm'");
        test::run("minisign -Vq -p '" + (dir / "key" / "key.pub").string() + "' -m '" +
                  (dir / "curl.rpm").string() + "'");
        const double took = seconds_since(start);
        // Removed after timing so that each round writes the file afresh.
        fs::remove(dir / "curl.rpm");
        return took;
    };

    client_round(true); // warm-up: TLS, page cache, allocator
    curl_round();
    std::vector<double> with_events, without_events, curl;
    std::size_t events = 0;
    for (int i = 0; i < rounds; ++i) {
        auto [took, count] = client_round(true);
        with_events.push_back(took);
        // Only the last round's event count is reported.
        events = count;
        without_events.push_back(client_round(false).first);
        curl.push_back(curl_round());
    }
    const double mb = package_size / 1e6;
    const double ours = median(with_events), quiet = median(without_events), base = median(curl);
    std::printf("package: %.1f MB, %d rounds, medians\n", mb, rounds);
    std::printf("baseline curl + minisign -V:          %.3f s  %7.1f MB/s\n", base, mb / base);
    std::printf("update client check+download+verify:  %.3f s  %7.1f MB/s  (%.2fx baseline, goal "
                ">= 0.8x)\n",
                ours, mb / ours, base / ours);
    std::printf(
        "  without progress listener:          %.3f s  (%zu events cost %+.1f %%, goal <= 2 %%)\n",
        quiet, events, (ours - quiet) / quiet * 100.0);
    // Removes the parent of `dir`, not only `dir` itself.
    fs::remove_all(dir.parent_path());
}
