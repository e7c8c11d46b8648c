// Builds the answer to one request of the local scheme, independent of the webview.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "site/csp.hpp"
#include "site/nonce.hpp"
#include "site/table.hpp"

namespace tolvar::site {

// An owned byte buffer that can be handed to GLib without a copy.
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const noexcept { return {data.get(), size}; }
};

struct Response {
    int status = 200;
    std::string key;                     // the resolved table key; empty on failure
    std::string content_type;            // empty on failure
    std::string content_security_policy; // HTML only
    Bytes body;                          // on failure, the error text
};

// Decompresses one stored stream; throws std::runtime_error naming the path when it is damaged.
Bytes decompress_asset(const Asset& asset);

// Replaces every occurrence of the nonce placeholders with its own fresh nonce and adds the
// nonces, "'self'" and (for scripts) the hashes to `policy`. Returns the rewritten page, or nothing
// when the page holds no placeholder and is served as it is.
std::optional<std::string> rewrite_html(std::string_view page,
                                        std::span<const std::string_view> script_hashes,
                                        ContentSecurityPolicy& policy,
                                        RandomSource random = system_random);

// Resolution, per-request decompression, HTML rewriting and content type. Never throws: a failure
// becomes status 500 with the error's text as body.
Response build_response(const Table& table, const ContentSecurityPolicy& policy,
                        std::string_view uri, RandomSource random = system_random);

} // namespace tolvar::site
