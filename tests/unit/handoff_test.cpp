#include "lib/handoff.hpp"
#include "shell/status.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using tolvar::hand_off;
using tolvar::HandoffTiming;
using tolvar::shell::Status;

namespace {

// Records the requests made through it; can be told to fail them.
struct FakeHandle {
    std::string label;
    std::shared_ptr<std::vector<std::string>> log;
    bool fails = false;

    Status request(const char* what) const {
        log->push_back(std::string(what) + " " + label);
        return fails ? Status::error("window is closed") : Status::ok();
    }
    Status show() const { return request("show"); }
    Status set_focus() const { return request("set_focus"); }
    Status close() const { return request("close"); }
};

constexpr HandoffTiming instant{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};

} // namespace

TEST(HandOff, ShowsAndFocusesMainThenClosesSplash) {
    auto log = std::make_shared<std::vector<std::string>>();
    hand_off(FakeHandle{"main", log}, std::optional(FakeHandle{"splash", log}), instant);
    EXPECT_EQ(*log, (std::vector<std::string>{"show main", "set_focus main", "close splash"}));
}

TEST(HandOff, WithoutSplashNeverCloses) {
    auto log = std::make_shared<std::vector<std::string>>();
    hand_off(FakeHandle{"main", log}, std::optional<FakeHandle>{}, instant);
    EXPECT_EQ(*log, (std::vector<std::string>{"show main", "set_focus main"}));
}

TEST(HandOff, FailedRequestsAreDroppedAndTheThreadCarriesOn) {
    auto log = std::make_shared<std::vector<std::string>>();
    hand_off(FakeHandle{"main", log, true}, std::optional(FakeHandle{"splash", log, true}),
             instant);
    EXPECT_EQ(*log, (std::vector<std::string>{"show main", "set_focus main", "close splash"}));
}

TEST(HandOff, ReleasesItsHandles) {
    auto log = std::make_shared<std::vector<std::string>>();
    hand_off(FakeHandle{"main", log}, std::optional(FakeHandle{"splash", log}), instant);
    EXPECT_EQ(log.use_count(), 1);
}

TEST(HandOff, SleepsOnTheMonotonicClock) {
    const auto before = std::chrono::steady_clock::now();
    tolvar::sleep_monotonic(std::chrono::milliseconds(30));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
}
