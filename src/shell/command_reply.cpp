#include "shell/command_reply.hpp"

namespace tolvar::shell {

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
    if (this != &other) {
        if (sink_)
            sink_->answer(CommandError{unanswered_message});
        sink_ = std::move(other.sink_);
    }
    return *this;
}

CommandReply::~CommandReply() {
    if (sink_)
        sink_->answer(CommandError{unanswered_message});
}

void CommandReply::operator()(CommandResult result) {
    // The sink is released before it answers, so an answer that drops the reply cannot answer
    // twice.
    if (auto sink = std::move(sink_))
        sink->answer(std::move(result));
}

} // namespace tolvar::shell
