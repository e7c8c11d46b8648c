/*
 * Connects one webview's pages to the shell's commands. Two scripts go into every frame at
 * document start: a bridge in the page's world hands out promises and queues calls, and a relay in
 * the shell's own world stamps each call with its frame's address and posts it to the message
 * handler. on_message turns the posted value into a command name, its arguments and a caller
 * (window label plus frame origin). dispatch checks that caller against the access rules before
 * routing "plugin:<group>|<command>" to a plugin. Answers go back through a ScriptMessageSink,
 * which settles the relay's promise; the relay then fires the reply event that the bridge resolves
 * or rejects on.
 */
#include "shell/page_channel.hpp"

#include "common/log.hpp"
#include "site/origin.hpp"

#include <webkit2/webkit2.h>

namespace tolvar::shell {
namespace {

// The script world only the shell's own scripts run in: page scripts cannot reach its message
// handler, so they cannot say which frame a call came from.
constexpr const char* shell_world = "tolvar-shell";
// Must match window.webkit.messageHandlers.tolvar in world_relay and the suffix of the signal the
// constructor connects to.
constexpr const char* handler_name = "tolvar";

// Page side, in every frame: window.__TOLVAR_CHANNEL__.invoke(cmd, args) -> promise. Calls and
// answers cross into the shell's world as DOM events carrying JSON text. The two sides may start in
// either order, so calls wait until the shell's side has said it is listening.
constexpr const char* page_bridge = R"JS((function () {
  'use strict';
  if (window.__TOLVAR_CHANNEL__) return;
  var pending = new Map();
  var waiting = [];
  var listening = false;
  var next = 0;
  function send(detail) {
    window.dispatchEvent(new CustomEvent('tolvar-channel-call', { detail: detail }));
  }
  window.addEventListener('tolvar-channel-ready', function () {
    listening = true;
    waiting.splice(0).forEach(send);
  });
  window.addEventListener('tolvar-channel-reply', function (event) {
    var answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    var call = answer && pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(new Error(answer.error));
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = ++next;
      var detail = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      pending.set(id, { resolve: resolve, reject: reject });
      if (listening) send(detail); else waiting.push(detail);
    });
  }
  Object.defineProperty(window, '__TOLVAR_CHANNEL__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
  window.dispatchEvent(new CustomEvent('tolvar-channel-hello'));
})();
)JS";

// Shell side, in every frame, in the shell's world: adds the frame's own address and posts.
constexpr const char* world_relay = R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.tolvar;
  function ready() { window.dispatchEvent(new CustomEvent('tolvar-channel-ready')); }
  window.addEventListener('tolvar-channel-hello', ready);
  window.addEventListener('tolvar-channel-call', function (event) {
    if (typeof event.detail !== 'string') return;
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    function answer(reply) {
      reply.id = call.id;
      window.dispatchEvent(new CustomEvent('tolvar-channel-reply', { detail: JSON.stringify(reply) }));
    }
    handler.postMessage({ cmd: call.cmd, args: call.args, url: location.href }).then(
      function (value) { answer({ ok: true, value: value === undefined ? null : value }); },
      function (error) {
        answer({ ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) });
      });
  });
  ready();
})();
)JS";

// A null world puts the script in the page's own world; a named one runs it isolated there. Both
// run at document start, before page scripts.
void add_script(WebKitUserContentManager* manager, const char* source,
                WebKitUserContentInjectedFrames frames, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, frames,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 nullptr, nullptr)
              : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                       nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// Answers the page's pending promise; holds its references until then.
class ScriptMessageSink final : public CommandReply::Sink {
  public:
    // Both references are taken because a plugin may answer after on_message has returned, and the
    // value must still be built in the sender's context.
    ScriptMessageSink(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(GObjectPtr<JSCContext>::ref(context)) {}
    ScriptMessageSink(const ScriptMessageSink&) = delete;
    ScriptMessageSink& operator=(const ScriptMessageSink&) = delete;
    ~ScriptMessageSink() override { webkit_script_message_reply_unref(reply_); }

    // An error rejects the relay's postMessage promise with the message text, which the relay
    // passes on as {ok:false, error}.
    void answer(CommandResult result) override {
        if (auto* error = std::get_if<CommandError>(&result)) {
            webkit_script_message_reply_return_error_message(reply_, error->message.c_str());
            return;
        }
        // The result is rebuilt as a JavaScript value in the sender's context, so the promise
        // resolves to plain data rather than a JSON string.
        const std::string json = std::get<nlohmann::json>(result).dump();
        auto value =
            GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context_.get(), json.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

  private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

} // namespace

PageChannel::PageChannel(std::string window_label, const AccessControl& access,
                         const std::vector<std::unique_ptr<Plugin>>& plugins)
    : window_label_(std::move(window_label)), access_(access), plugins_(plugins),
      manager_(GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
    WebKitUserContentManager* manager = manager_.get();
    // All frames get the bridge and relay, so a call from an iframe is posted with the iframe's
    // own address.
    add_script(manager, page_bridge, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
    add_script(manager, world_relay, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, shell_world);
    for (const auto& plugin : plugins_) {
        const std::string source = plugin->page_script();
        // Plugin scripts go only into top frames, in the page's world; an empty script adds
        // nothing.
        if (!source.empty())
            add_script(manager, source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
    }
    // Only scripts in shell_world can post to this handler; page code can only dispatch the call
    // event, which the relay stamps with location.href itself.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name,
                                                                           shell_world);
    const std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    // The id is kept so the destructor can cut the connection that carries the raw this.
    handler_ =
        g_signal_connect(manager, signal.c_str(), G_CALLBACK(&PageChannel::on_message), this);
}

PageChannel::~PageChannel() {
    // The view may outlive the channel by a moment; no call may reach a channel that is gone.
    g_signal_handler_disconnect(manager_.get(), handler_);
}

// Every path returns TRUE because the CommandReply answers the message, now or later.
gboolean PageChannel::on_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply_ptr, PageChannel* self) {
    CommandReply reply(
        std::make_unique<ScriptMessageSink>(reply_ptr, jsc_value_get_context(value)));
    // With exceptions off, bad text parses to a discarded value, and a failed conversion leaves
    // message null; both fail the object check below.
    nlohmann::json message;
    if (char* text = jsc_value_to_json(value, 0)) {
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        reply(CommandError{"invalid command request"});
        return TRUE;
    }
    const auto url = message.find("url");
    // The origin comes from the address the relay read in the sending frame. When no string url
    // was sent, an empty string is passed to origin_of.
    CallerContext caller{self->window_label_,
                         site::origin_of(url != message.end() && url->is_string()
                                             ? url->get<std::string>()
                                             : std::string())};
    const nlohmann::json args = message.value("args", nlohmann::json::object());
    self->dispatch(message["cmd"].get<std::string>(), args, caller, std::move(reply));
    return TRUE;
}

void PageChannel::dispatch(const std::string& command, const nlohmann::json& args,
                           const CallerContext& caller, CommandReply reply) const {
    // The check comes before the lookup, so an ungranted command is refused as not allowed even
    // when no plugin has it.
    if (!access_.allows(command, caller.window_label, caller.origin)) {
        tolvar_log_step("refused %s from %s at %s", command.c_str(), caller.window_label.c_str(),
                        caller.origin.c_str());
        reply(CommandError{not_allowed_message(command)});
        return;
    }
    // "plugin:<name>|<command>"
    constexpr std::string_view prefix = "plugin:";
    const auto bar = command.find('|');
    // "plugin:store|get" gives group "store" and name "get". A name without the prefix or without
    // "|" falls through to "not found".
    if (command.starts_with(prefix) && bar != std::string::npos) {
        const std::string_view group =
            std::string_view(command).substr(prefix.size(), bar - prefix.size());
        const std::string_view name = std::string_view(command).substr(bar + 1);
        // Plugins are searched in vector order; the first whose name and command match takes both
        // the call and the reply.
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
