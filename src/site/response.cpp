/*
 * Answers one local-scheme request. build_response resolves the URI to a table key and
 * decompresses that asset. For HTML keys it copies the shared policy, lets rewrite_html plant
 * fresh nonces and add sources to that copy, and serializes it. The content type comes from the
 * requested path and the final body, and any exception turns the whole response into a 500 with
 * the error text.
 */
#include "site/response.hpp"

#include <brotli/decode.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "site/content_type.hpp"
#include "site/resolve.hpp"

namespace tolvar::site {
namespace {

std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from) {
    // memmem searches the raw bytes from `from` onward; the hit is turned into an offset from the
    // start of the whole text.
    const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
}

// `text` with each occurrence of `placeholder` replaced by its own fresh nonce, or nothing when
// the placeholder does not occur. The nonces made are appended to `nonces`.
std::optional<std::string> plant_nonces(std::string_view text, std::string_view placeholder,
                                        RandomSource random, std::vector<std::string>& nonces) {
    std::size_t at = find_from(text, placeholder, 0);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    // Each search starts after the last replaced placeholder, so text already copied is never
    // searched again.
    for (; at != std::string_view::npos; at = find_from(text, placeholder, copied)) {
        std::string nonce = std::to_string(make_nonce(random));
        out.append(text.substr(copied, at - copied)).append(nonce);
        copied = at + placeholder.size();
        nonces.push_back(std::move(nonce));
    }
    out.append(text.substr(copied));
    return out;
}

Bytes copy_bytes(std::string_view text) {
    Bytes out{std::make_unique_for_overwrite<char[]>(text.size()), text.size()};
    std::memcpy(out.data.get(), text.data(), text.size());
    return out;
}

} // namespace

Bytes decompress_asset(const Asset& asset) {
    // One extra byte lets a stream that decodes longer than recorded show up as an error.
    Bytes out{std::make_unique_for_overwrite<char[]>(asset.raw_size + 1), asset.raw_size};
    // decoded carries the buffer capacity in and the decoded length out. If raw_size is 100 and
    // the stream yields 101 bytes, the call either fails or reports 101, and both cases are
    // rejected.
    std::size_t decoded = asset.raw_size + 1;
    auto result = BrotliDecoderDecompress(asset.size, asset.data, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data.get()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.raw_size)
        throw std::runtime_error("cannot decompress embedded file " + std::string(asset.path) +
                                 ": damaged brotli stream");
    return out;
}

std::optional<std::string> rewrite_html(std::string_view page,
                                        std::span<const std::string_view> script_hashes,
                                        ContentSecurityPolicy& policy, RandomSource random) {
    std::vector<std::string> style_nonces, script_nonces;
    std::optional<std::string> rewritten =
        plant_nonces(page, kStyleNoncePlaceholder, random, style_nonces);
    // If style-src is first created here, it takes over from default-src, so "'self'" must be
    // added before the nonces to keep same-origin styles.
    if (!style_nonces.empty()) {
        policy.add_source_if_absent("style-src", "'self'");
        for (const auto& n : style_nonces)
            policy.add_source("style-src", "'nonce-" + n + "'");
    }
    // The script pass reads the style-rewritten text when there is one, so the returned page has
    // both kinds of placeholder replaced; rewritten stays empty only when neither occurs.
    if (auto with_scripts = plant_nonces(rewritten ? *rewritten : page, kScriptNoncePlaceholder,
                                         random, script_nonces))
        rewritten = std::move(with_scripts);
    // Hashes are added even to pages without placeholders, so the policy can change while the body
    // is served unchanged.
    if (!script_nonces.empty() || !script_hashes.empty()) {
        policy.add_source_if_absent("script-src", "'self'");
        for (const auto& n : script_nonces)
            policy.add_source("script-src", "'nonce-" + n + "'");
        for (std::string_view h : script_hashes)
            policy.add_source("script-src", std::string(h));
    }
    return rewritten;
}

Response build_response(const Table& table, const ContentSecurityPolicy& policy,
                        std::string_view uri, RandomSource random) {
    Response response;
    try {
        ResolvedPath path = resolve_asset_path(uri, table);
        // resolve_asset_path does not check its fallback key, so a table without "/index.html"
        // ends here.
        const Asset* asset = table.find(path.key);
        if (!asset)
            throw std::runtime_error("embedded site has no " + path.key);
        response.body = decompress_asset(*asset);
        if (path.key.ends_with(".html")) {
            // The per-request copy leaves the shared policy untouched, so one page's nonces never
            // reach another response.
            ContentSecurityPolicy page_policy = policy;
            if (auto page = rewrite_html(response.body.view(), table.page_hashes(path.key),
                                         page_policy, random))
                response.body = copy_bytes(*page);
            response.content_security_policy = page_policy.serialize();
        }
        response.content_type = std::string(content_type(path.requested, response.body.view()));
        response.key = std::move(path.key);
    } catch (const std::exception& e) {
        // Resetting first clears any key, type or policy left by a partly built response.
        response = Response{};
        response.status = 500;
        response.body = copy_bytes(e.what());
    }
    return response;
}

} // namespace tolvar::site
