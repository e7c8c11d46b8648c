#pragma once

#include "plugins/updater/release.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// minisign public keys and signatures (Ed25519), parsed from the Base64 texts the configuration
// and the release manifest carry, and checked with libsodium.
namespace tolvar::updater {

// Strict standard Base64 (padding required, no whitespace); nullopt on any other character.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED": the signature covers the BLAKE2b-512 hash of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// `base64_text` is the whole key file (comment line and key line) in Base64, as configured.
Result<PublicKey> parse_public_key(std::string_view base64_text);
// `base64_text` is the whole .minisig file in Base64, as a manifest carries it.
Result<Signature> parse_signature(std::string_view base64_text);

// Checks the file's signature and the trusted comment's global signature.
std::optional<Error> verify(const PublicKey& key, const Signature& signature,
                            std::span<const std::uint8_t> data);

// Parses both texts and verifies; the error names what failed.
std::optional<Error> verify_package(std::string_view pubkey_base64,
                                    std::string_view signature_base64,
                                    std::span<const std::uint8_t> data);

} // namespace tolvar::updater
