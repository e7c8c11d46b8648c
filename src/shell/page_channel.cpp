#include "shell/page_channel.hpp"

#include "shell/log.hpp"
#include "tolvar/scheme/origin.hpp"

#include <webkit2/webkit2.h>

namespace tolvar::shell {
namespace {

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void answer(PendingReply pending, CommandResult result) {
    if (auto* error = std::get_if<CommandError>(&result)) {
        webkit_script_message_reply_return_error_message(pending.reply, error->message.c_str());
    } else {
        const std::string json = std::get<nlohmann::json>(result).dump();
        JSCValue* value = jsc_value_new_from_json(pending.context, json.c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

} // namespace

PageChannel::PageChannel(std::string window_label, const AccessControl& access,
                         const std::vector<std::unique_ptr<Plugin>>& plugins)
    : window_label_(std::move(window_label)), access_(access), plugins_(plugins) {}

void PageChannel::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
    view_ = view;
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, page_channel_name, nullptr);
    const std::string signal =
        std::string("script-message-with-reply-received::") + page_channel_name;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(&PageChannel::on_message), this);
}

int PageChannel::on_message(WebKitUserContentManager*, void* value_ptr, void* reply_ptr,
                            void* self_ptr) {
    auto* self = static_cast<PageChannel*>(self_ptr);
    auto* value = static_cast<JSCValue*>(value_ptr);
    auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);
    PendingReply pending{webkit_script_message_reply_ref(reply),
                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    CommandReply respond = [pending](CommandResult result) { answer(pending, std::move(result)); };

    nlohmann::json message;
    if (char* text = jsc_value_to_json(value, 0)) {
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        respond(CommandError{"invalid command request"});
        return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(self->view_);
    CallerContext caller{self->window_label_, scheme::origin_of(uri != nullptr ? uri : "")};
    const nlohmann::json args = message.value("args", nlohmann::json::object());
    self->dispatch(message["cmd"].get<std::string>(), args, caller, std::move(respond));
    return TRUE;
}

void PageChannel::dispatch(const std::string& command, const nlohmann::json& args,
                           const CallerContext& caller, CommandReply reply) {
    if (command != channel_data_command &&
        !access_.allows(command, caller.window_label, caller.origin)) {
        tolvar_log_step("refused %s from %s at %s", command.c_str(), caller.window_label.c_str(),
                        caller.origin.c_str());
        reply(CommandError{not_allowed_message(command)});
        return;
    }
    // "plugin:<name>|<command>"
    constexpr std::string_view prefix = "plugin:";
    const auto bar = command.find('|');
    if (command.starts_with(prefix) && bar != std::string::npos) {
        const std::string_view group =
            std::string_view(command).substr(prefix.size(), bar - prefix.size());
        const std::string_view name = std::string_view(command).substr(bar + 1);
        for (const auto& plugin : plugins_) {
            if (plugin->name() == group && plugin->has_command(name)) {
                plugin->invoke(name, args, caller, std::move(reply));
                return;
            }
        }
    }
    reply(CommandError{"command " + command + " not found"});
}

} // namespace tolvar::shell
