/*
 * Parses minisign public key and signature files and checks signatures with libsodium. Both inputs
 * arrive as Base64 of the whole file: base64_decode unwraps that outer layer and lines_of splits
 * the text. Each payload line is itself Base64 holding a two-byte algorithm tag, an eight-byte key
 * id and the key or signature. verify checks that the key ids match, then the file's signature
 * (over the data or over its hash), then the global signature that binds the trusted comment.
 * verify_package chains these steps and returns the first error.
 */
#include "plugins/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tolvar::updater {
namespace {

// Maps one character of the standard alphabet to its six-bit value; '=' and every other character
// give -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The lines of a text file: each ends at "\n" (an "\r" before it is dropped); a last line without
// one counts too.
std::vector<std::string> lines_of(const std::vector<std::uint8_t>& bytes) {
    // A blank line in the middle is kept as an empty string. A file ending in "\n" adds no empty
    // last line, so "a\nb\n" gives two lines.
    std::vector<std::string> lines;
    std::string line;
    for (std::uint8_t b : bytes) {
        if (b == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line.push_back(static_cast<char>(b));
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

bool sodium_ready() {
    // The function-local static runs sodium_init once, even with concurrent callers. A negative
    // result means the library cannot be used, and that result is kept for every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

} // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Each group of four characters gives three bytes, so any other length is refused outright; an
    // empty text decodes to an empty vector.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // '=' is accepted only in the last group, and only in its third or fourth place. Once
            // padding starts, any following non-padding character fails.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++padding;
            } else if (padding > 0 || (v[j] = base64_value(c)) < 0) {
                return std::nullopt;
            }
        }
        // Four six-bit values fill 24 bits. Padding drops the bytes it stands for: a last group
        // with one '=' yields two bytes, and one with two '=' yields a single byte.
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
    const auto file = base64_decode(base64_text);
    if (!file)
        return Error{"the updater public key is not valid Base64"};
    const auto lines = lines_of(*file);
    // A key file is exactly a comment line and a key line; extra lines make it fail.
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return Error{"the updater public key is not a minisign public key file"};
    const auto key_line = base64_decode(lines[1]);
    // 42 bytes = 2-byte algorithm tag + 8-byte key id + 32-byte Ed25519 key, matching the copies
    // below at offsets 2 and 10.
    if (!key_line || key_line->size() != 42)
        return Error{"the updater public key's key line is not valid"};
    if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd')
        return Error{"the updater public key is not an Ed25519 key"};
    PublicKey key;
    std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
    std::copy_n(key_line->begin() + 10, 32, key.key.begin());
    return key;
}

Result<Signature> parse_signature(std::string_view base64_text) {
    const auto file = base64_decode(base64_text);
    if (!file)
        return Error{"the signature is not valid Base64"};
    const auto lines = lines_of(*file);
    // A signature file has exactly four lines: untrusted comment, signature line, trusted comment
    // and global signature.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return Error{"the signature is not a minisign signature file"};
    const auto sig_line = base64_decode(lines[1]);
    // 74 bytes = 2-byte tag + 8-byte key id + 64-byte signature. "ED" marks a prehashed signature
    // and "Ed" a plain one; any other tag is refused.
    if (!sig_line || sig_line->size() != 74)
        return Error{"the signature's signature line is not valid"};
    Signature signature;
    if ((*sig_line)[0] == 'E' && (*sig_line)[1] == 'D')
        signature.prehashed = true;
    else if (!((*sig_line)[0] == 'E' && (*sig_line)[1] == 'd'))
        return Error{"the signature's algorithm is not supported"};
    std::copy_n(sig_line->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(sig_line->begin() + 10, 64, signature.signature.begin());
    // Only the text after the prefix is kept, and verify checks exactly those bytes.
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return Error{"the signature's trusted comment signature is not valid"};
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

std::optional<Error> verify(const PublicKey& key, const Signature& signature,
                            std::span<const std::uint8_t> data) {
    if (!sodium_ready())
        return Error{"the signature library could not start"};
    // Key ids are compared before any cryptography, so a signature from another key gets its own
    // error.
    if (key.key_id != signature.key_id)
        return Error{"the signature was made with another key than the updater's public key"};
    int result;
    if (signature.prehashed) {
        // The prehashed form hashes the whole file to the library's largest generic hash length
        // with no key. The signature is then checked over that hash instead of over the file.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        result = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                             key.key.data());
    } else {
        result = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                             key.key.data());
    }
    if (result != 0)
        return Error{"the package's signature does not verify"};
    // The trusted comment is signed together with the file's signature.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // changing either one makes this check fail.
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return Error{"the signature's trusted comment does not verify"};
    return std::nullopt;
}

std::optional<Error> verify_package(std::string_view pubkey_base64,
                                    std::string_view signature_base64,
                                    std::span<const std::uint8_t> data) {
    const auto key = parse_public_key(pubkey_base64);
    // A key error is returned before the signature is even parsed.
    if (const Error* error = std::get_if<Error>(&key))
        return *error;
    const auto signature = parse_signature(signature_base64);
    if (const Error* error = std::get_if<Error>(&signature))
        return *error;
    return verify(std::get<PublicKey>(key), std::get<Signature>(signature), data);
}

} // namespace tolvar::updater
