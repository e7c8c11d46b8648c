#include "lib/handoff.hpp"
#include "shell/status.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using tolvar::HandoffThread;
using tolvar::HandoffTiming;
using tolvar::shell::Status;

namespace {

// Records the requests made through it; can be told to fail them. Move-only like an owned handle,
// and holds a token so the test can see whether any copy of it is still alive.
struct FakeHandle {
    std::string label;
    std::shared_ptr<std::vector<std::string>> log;
    bool fails = false;

    FakeHandle(std::string label, std::shared_ptr<std::vector<std::string>> log, bool fails = false)
        : label(std::move(label)), log(std::move(log)), fails(fails) {}
    FakeHandle(FakeHandle&&) = default;
    FakeHandle(const FakeHandle&) = delete;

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
    HandoffThread<FakeHandle>(FakeHandle{"main", log}, FakeHandle{"splash", log}, instant)();
    EXPECT_EQ(*log, (std::vector<std::string>{"show main", "set_focus main", "close splash"}));
}

TEST(HandOff, WithoutSplashNeverCloses) {
    auto log = std::make_shared<std::vector<std::string>>();
    HandoffThread<FakeHandle>(FakeHandle{"main", log}, std::nullopt, instant)();
    EXPECT_EQ(*log, (std::vector<std::string>{"show main", "set_focus main"}));
}

TEST(HandOff, FailedRequestsAreDroppedAndTheThreadCarriesOn) {
    auto log = std::make_shared<std::vector<std::string>>();
    HandoffThread<FakeHandle>(FakeHandle{"main", log, true}, FakeHandle{"splash", log, true},
                              instant)();
    EXPECT_EQ(*log, (std::vector<std::string>{"show main", "set_focus main", "close splash"}));
}

TEST(HandOff, ReleasesItsHandlesWhenItEnds) {
    auto log = std::make_shared<std::vector<std::string>>();
    HandoffThread<FakeHandle> thread(FakeHandle{"main", log}, FakeHandle{"splash", log}, instant);
    ASSERT_EQ(log.use_count(), 3);
    // Run on a thread of its own, as the program does; the state object outlives the run here, so
    // only releasing inside the run brings the count down.
    std::thread([&thread] { thread(); }).join();
    EXPECT_EQ(log.use_count(), 1);
}

TEST(HandOff, DeadlinesCarryNanosecondsIntoSeconds) {
    using namespace std::chrono;
    struct Case {
        timespec now;
        nanoseconds duration;
        timespec deadline;
    };
    const std::vector<Case> cases = {
        {{100, 0}, seconds(7), {107, 0}},
        {{100, 900'000'000}, milliseconds(150), {101, 50'000'000}},
        {{100, 999'999'999}, nanoseconds(1), {101, 0}},
        {{100, 850'000'000}, milliseconds(150), {101, 0}},
        {{5, 123}, seconds(7) + milliseconds(150), {12, 150'000'123}},
        {{0, 0}, nanoseconds(0), {0, 0}},
    };
    for (const Case& c : cases) {
        const timespec got = tolvar::deadline_after(c.now, c.duration);
        EXPECT_EQ(got.tv_sec, c.deadline.tv_sec) << c.now.tv_sec << "." << c.now.tv_nsec;
        EXPECT_EQ(got.tv_nsec, c.deadline.tv_nsec) << c.now.tv_sec << "." << c.now.tv_nsec;
    }
}

TEST(HandOff, SignalsDoNotCutASleepShort) {
    // A handler without SA_RESTART makes every signal interrupt the sleep.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    constexpr auto duration = std::chrono::milliseconds(300);
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration slept{};
    std::thread sleeper([&] {
        const auto before = std::chrono::steady_clock::now();
        tolvar::sleep_monotonic(duration);
        slept = std::chrono::steady_clock::now() - before;
        done = true;
    });
    int signals = 0;
    while (!done) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        ++signals;
        // Paced, so the sleeper gets interrupted many times without the sender hogging a core.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(signals, 1);
    EXPECT_GE(slept, duration);
}
