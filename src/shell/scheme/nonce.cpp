/*
 * Supplies random bytes and turns eight of them into a nonce, ending the process through
 * stop_program when the source fails.
 */
#include "tolvar/scheme/nonce.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvar::scheme {

bool system_random(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        // getrandom can return fewer bytes than asked, so the loop advances and asks for the rest.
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
        stop_program("failed to get random bytes");
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void stop_program(std::string_view message) {
    // %.*s bounds the print because a string_view need not end in a null byte; the flush is needed
    // because _Exit does not flush stdio.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // Other threads may be inside GTK or WebKit; exit handlers are not safe to run under them.
    std::_Exit(EXIT_FAILURE);
}

} // namespace tolvar::scheme
