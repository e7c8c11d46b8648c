/*
 * Entry point: passes control to run, which never returns.
 */
#include "lib/run.hpp"

int main() {
    tolvar::run();
}
