#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace tolvar::shell {

struct CommandError {
    std::string message;
};

using CommandResult = std::variant<nlohmann::json, CommandError>;

// The answer to one page call, given exactly once. Move-only: whoever holds it is the one who
// answers. A reply dropped without an answer answers the page with an error, so the page's
// promise always settles; answering again does nothing.
class CommandReply {
  public:
    // Where the answer goes (the page's pending promise, or a test's record).
    class Sink {
      public:
        virtual ~Sink() = default;
        virtual void answer(CommandResult result) = 0;
    };

    explicit CommandReply(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
    CommandReply(CommandReply&&) noexcept = default;
    CommandReply& operator=(CommandReply&& other) noexcept;
    CommandReply(const CommandReply&) = delete;
    CommandReply& operator=(const CommandReply&) = delete;
    ~CommandReply();

    void operator()(CommandResult result);
    bool answered() const { return sink_ == nullptr; }

  private:
    std::unique_ptr<Sink> sink_;
};

// What a page gets when a command never answered.
inline constexpr const char* unanswered_message = "command ended without an answer";

} // namespace tolvar::shell
