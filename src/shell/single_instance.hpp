#pragma once

#include "shell/gobject_ptr.hpp"

#include <functional>
#include <string>

typedef struct _GApplication GApplication;

namespace tolvar::shell {

// One instance per session, claimed on the session bus under the application identifier. The
// first launch owns the name and is told of every later launch; a later launch only tells the
// first one and ends. Without a session bus every launch runs on its own.
class SingleInstance {
  public:
    explicit SingleInstance(const std::string& identifier);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // Another launch of the program owns the name.
    bool is_secondary() const { return secondary_; }
    // From a later launch: asks the first one to come forward, and waits until the call is sent.
    void activate_primary();
    // In the first launch: `handler` runs on the event loop for each later launch.
    void on_activate(std::function<void()> handler);

  private:
    GObjectPtr<GApplication> app_;
    bool secondary_ = false;
    std::function<void()> handler_;
    unsigned long signal_ = 0;
};

} // namespace tolvar::shell
