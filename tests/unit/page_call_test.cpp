// What a page call can rely on: one answer, always; and where its window's page may go.
#include "shell/command_reply.hpp"
#include "shell/load_policy.hpp"
#include "shell/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tolvar::shell;

namespace {

// Records every answer it is given, as text.
struct RecordingSink final : CommandReply::Sink {
    explicit RecordingSink(std::shared_ptr<std::vector<std::string>> answers)
        : answers(std::move(answers)) {}
    void answer(CommandResult result) override {
        if (auto* error = std::get_if<CommandError>(&result))
            answers->push_back("error: " + error->message);
        else
            answers->push_back(std::get<nlohmann::json>(result).dump());
    }
    std::shared_ptr<std::vector<std::string>> answers;
};

CommandReply recording(std::shared_ptr<std::vector<std::string>> answers) {
    return CommandReply(std::make_unique<RecordingSink>(std::move(answers)));
}

} // namespace

TEST(CommandReply, AnswersExactlyOnce) {
    auto answers = std::make_shared<std::vector<std::string>>();
    {
        CommandReply reply = recording(answers);
        reply(nlohmann::json{{"ok", true}});
        reply(CommandError{"again"});
        EXPECT_TRUE(reply.answered());
    }
    EXPECT_EQ(*answers, (std::vector<std::string>{R"({"ok":true})"}));
}

TEST(CommandReply, DroppedUnansweredRejectsThePage) {
    auto answers = std::make_shared<std::vector<std::string>>();
    { CommandReply reply = recording(answers); }
    EXPECT_EQ(*answers, (std::vector<std::string>{std::string("error: ") + unanswered_message}));
}

TEST(CommandReply, MovingHandsOverTheOneAnswer) {
    auto first = std::make_shared<std::vector<std::string>>();
    auto second = std::make_shared<std::vector<std::string>>();
    {
        CommandReply a = recording(first);
        CommandReply b = std::move(a);
        b(nlohmann::json(1));
        // Overwriting a pending reply settles it rather than losing it.
        CommandReply c = recording(second);
        c = recording(first);
    }
    EXPECT_EQ(*first, (std::vector<std::string>{"1", std::string("error: ") + unanswered_message}));
    EXPECT_EQ(*second, (std::vector<std::string>{std::string("error: ") + unanswered_message}));
}

TEST(NavigationPolicy, KeepsTheWindowOnItsOrigins) {
    const NavigationPolicy main({"http://localhost:8787", "https://Tunnel.Example/"});
    struct Case {
        const char* url;
        Navigation page;
        Navigation new_window;
    };
    const std::vector<Case> cases = {
        {"http://localhost:8787/", Navigation::stay, Navigation::open_in_browser},
        {"http://localhost:8787/credits/topup.html?x#y", Navigation::stay,
         Navigation::open_in_browser},
        {"https://tunnel.example/#room", Navigation::stay, Navigation::open_in_browser},
        {"https://tunnel.example:443/", Navigation::stay, Navigation::open_in_browser},
        {"http://localhost:8788/", Navigation::open_in_browser, Navigation::open_in_browser},
        {"http://127.0.0.1:8787/", Navigation::open_in_browser, Navigation::open_in_browser},
        {"https://localhost:8787/", Navigation::open_in_browser, Navigation::open_in_browser},
        {"https://elsewhere.example/", Navigation::open_in_browser, Navigation::open_in_browser},
        {"http://localhost:8787@evil.example/", Navigation::open_in_browser,
         Navigation::open_in_browser},
        {"tolvar://localhost/about.html", Navigation::refuse, Navigation::refuse},
        {"file:///etc/passwd", Navigation::refuse, Navigation::refuse},
        {"data:text/html,<p>x", Navigation::refuse, Navigation::refuse},
        {"about:blank", Navigation::refuse, Navigation::refuse},
        {"javascript:alert(1)", Navigation::refuse, Navigation::refuse},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(main.for_page(c.url), c.page) << c.url;
        EXPECT_EQ(main.for_new_window(c.url), c.new_window) << c.url;
    }
    const NavigationPolicy splash({"tolvar://localhost"});
    EXPECT_EQ(splash.for_page("tolvar://localhost/desktop/splash.html"), Navigation::stay);
    EXPECT_EQ(splash.for_page("http://localhost:8787/"), Navigation::open_in_browser);
}

TEST(LoadPolicy, HiddenWindowsWaitForTheVisibleOnesFirstPaint) {
    const WindowLoadState splash_loading{true, false, false}, splash_painted{true, true, false},
        splash_gone{true, false, true}, main_hidden{false, false, false};
    EXPECT_TRUE(loads_at_once(splash_loading));
    EXPECT_FALSE(loads_at_once(main_hidden));
    const std::vector<std::pair<std::vector<WindowLoadState>, bool>> cases = {
        {{splash_loading, main_hidden}, false},
        {{splash_painted, main_hidden}, true},
        {{splash_gone, main_hidden}, true},
        {{main_hidden}, true},
        {{splash_painted, splash_loading, main_hidden}, false},
    };
    for (const auto& [windows, due] : cases)
        EXPECT_EQ(hidden_windows_may_load(windows), due);
}
