#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::shell {

enum class Navigation {
    stay,            // the window shows it
    open_in_browser, // the desktop's browser shows it; the window keeps its page
    refuse,          // nobody shows it
};

// Where a window's top frame may go: the origins it may show. A page that leads elsewhere over
// http(s) is handed to the desktop's browser, so a site of its own never gets the page channel;
// any other scheme (file:, the local scheme from a remote page, ...) goes nowhere.
class NavigationPolicy {
  public:
    explicit NavigationPolicy(std::vector<std::string> origins);

    // A document about to replace the window's page.
    Navigation for_page(std::string_view url) const;
    // A page asking for a new window (target=_blank, window.open): the shell opens none of its own.
    Navigation for_new_window(std::string_view url) const;

  private:
    std::vector<std::string> origins_;
};

} // namespace tolvar::shell
