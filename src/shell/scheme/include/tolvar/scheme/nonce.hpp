// Per-response nonces from the system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvar::scheme {

// Fills `size` bytes at `out`; false when the source cannot deliver them.
using RandomSource = bool (*)(void* out, std::size_t size);

// getrandom(2), retried on EINTR.
bool system_random(void* out, std::size_t size);

// 8 random bytes read as a host-order unsigned 64-bit number. When the source fails the program
// stops with "failed to get random bytes": a page without a working nonce cannot be served safely.
std::uint64_t make_nonce(RandomSource source = system_random);

// Writes `message` and a newline to stderr and ends the process at once with a failure status.
[[noreturn]] void stop_program(std::string_view message);

} // namespace tolvar::scheme
