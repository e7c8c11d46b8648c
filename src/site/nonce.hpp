// Per-response nonces from the system random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvar::site {

// Fills `size` bytes at `out`; false when the source cannot deliver them.
using RandomSource = bool (*)(void* out, std::size_t size);

// getrandom(2), retried on EINTR.
bool system_random(void* out, std::size_t size);

// 8 random bytes read as a host-order unsigned 64-bit number. When the source fails the program
// stops with "failed to get random bytes": a page without a working nonce cannot be served safely.
std::uint64_t make_nonce(RandomSource source = system_random);

} // namespace tolvar::site
