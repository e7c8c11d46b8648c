// Cost of answering one local-scheme request, per asset of the embedded site, measured against
// decoding the same brotli stream into a ready buffer (the least any handler has to do).
#include <brotli/decode.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "site/origin.hpp"
#include "site/response.hpp"
#include "tolvar_public_site.hpp"

namespace {

// Thread CPU time: other jobs on a loaded machine preempt us, but do not count against us.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double handler, decode, ratio; // medians: seconds per call, and decode/handler per round
};

double seconds_per_call(const auto& call, std::size_t calls) {
    const double start = cpu_seconds();
    for (std::size_t i = 0; i < calls; ++i)
        call();
    return (cpu_seconds() - start) / static_cast<double>(calls);
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The two are timed in alternating rounds of ~10 ms each, so load from elsewhere on the machine
// falls on both alike; the ratio is taken per round and its median reported.
Timing compare(const auto& handler, const auto& decode, int rounds = 15) {
    std::size_t calls = 1;
    while (seconds_per_call(decode, calls) * static_cast<double>(calls) < 0.01)
        calls *= 2;
    std::vector<double> h, d, r;
    for (int i = 0; i < rounds; ++i) {
        h.push_back(seconds_per_call(handler, calls));
        d.push_back(seconds_per_call(decode, calls));
        r.push_back(d.back() / h.back());
    }
    return {median(h), median(d), median(r)};
}

// What the WebKit glue adds around the response: the body handed to GIO without a copy.
std::size_t hand_over(tolvar::site::Response& response) {
    const std::size_t size = response.body.size;
    char* data = response.body.data.release();
    GBytes* bytes = g_bytes_new_with_free_func(
        data, size, [](gpointer p) { delete[] static_cast<char*>(p); }, data);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    g_object_unref(stream);
    return size;
}

} // namespace

int main() {
    using namespace tolvar;
    const site::Table& table = public_site::table();
    const auto policy =
        site::ContentSecurityPolicy::parse(site::configured_policy_text("http://localhost:8787"));

    std::vector<const site::Asset*> assets;
    for (const site::Asset& a : table.assets)
        assets.push_back(&a);
    std::sort(assets.begin(), assets.end(),
              [](auto* a, auto* b) { return a->raw_size > b->raw_size; });

    std::printf("%-40s %10s %9s %11s %11s %9s %7s\n", "asset", "bytes", "stored", "handler us",
                "decode us", "MB/s", "ratio");
    double largest_ratio = 0;
    volatile std::size_t sink = 0;
    for (const site::Asset* asset : assets) {
        const std::string uri = "tolvar://localhost" + std::string(asset->path);
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(asset->raw_size + 1);
        const Timing t = compare(
            [&] {
                site::Response r = site::build_response(table, policy, uri);
                sink = sink + hand_over(r);
            },
            [&] {
                std::size_t size = asset->raw_size + 1;
                BrotliDecoderDecompress(asset->size, asset->data, &size, buffer.get());
                sink = sink + size;
            });
        // Throughput ratio: 1.0 means the handler moves bytes as fast as bare decoding.
        const double ratio = t.ratio, handler = t.handler, decode = t.decode;
        if (asset == assets.front())
            largest_ratio = ratio;
        std::printf("%-40s %10zu %9zu %11.1f %11.1f %9.1f %7.2f\n",
                    std::string(asset->path).c_str(), asset->raw_size, asset->size, handler * 1e6,
                    decode * 1e6, static_cast<double>(asset->raw_size) / handler / 1e6, ratio);
    }
    if (!assets.empty()) {
        std::printf(
            "\nlargest asset %s: handler at %.2fx raw-decode throughput (goal >= 0.90x): %s\n",
            std::string(assets.front()->path).c_str(), largest_ratio,
            largest_ratio >= 0.9 ? "met" : "NOT met");
    }
    return 0;
}
