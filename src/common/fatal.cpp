#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace tolvar {

void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // Other threads may be inside GTK or WebKit; running exit handlers under them is not safe.
    std::_Exit(EXIT_FAILURE);
}

} // namespace tolvar
