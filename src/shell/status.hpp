#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tolvar::shell {

// Success or an error text; window requests and hooks answer with one of these.
class Status {
  public:
    static Status ok() { return Status{}; }
    static Status error(std::string message) { return Status{std::move(message)}; }

    bool is_ok() const { return !message_.has_value(); }
    explicit operator bool() const { return is_ok(); }
    // The error's text; empty on success.
    std::string message() const { return message_.value_or(std::string()); }

  private:
    Status() = default;
    explicit Status(std::string message) : message_(std::move(message)) {}
    std::optional<std::string> message_;
};

} // namespace tolvar::shell
