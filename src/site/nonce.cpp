/*
 * Supplies nonces: system_random fills a buffer from getrandom, and make_nonce turns eight bytes
 * from any RandomSource into one number.
 */
#include "site/nonce.hpp"

#include "common/fatal.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tolvar::site {

bool system_random(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the pointer advances by got and the
        // loop asks for the rest until size is zero.
        ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t make_nonce(RandomSource source) {
    unsigned char bytes[8];
    if (!source(bytes, sizeof bytes))
        fatal_stop("failed to get random bytes");
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

} // namespace tolvar::site
