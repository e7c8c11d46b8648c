/*
 * Exposes the update client as four page commands and runs each on a detached worker thread that
 * answers through the event loop. check stores the offered update and its request options in the
 * shared State and drops any earlier package; download fetches the stored update with those stored
 * options and keeps the verified bytes; install hands the kept bytes to the installer;
 * download_and_install chains the last two. A busy flag in State lets only one command run at a
 * time, and the worker copies what it needs under the mutex, so no lock is held during network or
 * install work.
 */
#include "plugins/updater/updater_plugin.hpp"

#include "common/log.hpp"
#include "plugins/updater/bundle_kind.hpp"
#include "shell/event_loop.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

namespace tolvar::plugins {
namespace {

using namespace updater;

// One list feeds both name sets in permissions and the lookup in has_command.
constexpr std::array<std::string_view, 4> commands = {"check", "download", "install",
                                                      "download_and_install"};

// Missing and null keys both give nullopt; a value of the wrong type makes get throw a json
// exception, which request_options turns into its error.
template <typename T> std::optional<T> member(const nlohmann::json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return std::nullopt;
    return it->get<T>();
}

} // namespace

// What the commands share: the last update offered and the bytes downloaded for it. Touched only
// under the mutex, by one command at a time.
struct UpdaterPlugin::State {
    State(UpdateClient client, InstallTarget install_target)
        : client(std::move(client)), install_target(std::move(install_target)) {}

    UpdateClient client;
    InstallTarget install_target;
    std::mutex mutex;
    // Set by invoke under the mutex before the worker starts, and cleared by the worker before its
    // reply is posted.
    bool busy = false;
    std::optional<Update> update;
    // The options of the check that produced update; download uses them instead of its own call's.
    std::optional<RequestOptions> options;
    // Emptied by each successful check, so a package from an earlier offer does not outlive a new
    // check; filled by download.
    std::vector<std::uint8_t> package;
};

// A non-array endpoints value, non-string entries and a non-string pubkey are skipped without
// error; os, arch and ca_file keep their defaults.
updater::ClientConfig updater_client_config(const nlohmann::json& section,
                                            std::string current_version, BundleKind kind) {
    ClientConfig config;
    if (const auto it = section.find("endpoints"); it != section.end() && it->is_array())
        for (const auto& endpoint : *it)
            if (endpoint.is_string())
                config.endpoints.push_back(endpoint.get<std::string>());
    if (const auto it = section.find("pubkey"); it != section.end() && it->is_string())
        config.pubkey = it->get<std::string>();
    config.current_version = std::move(current_version);
    config.kind = kind;
    return config;
}

updater::Result<RequestOptions> request_options(const nlohmann::json& args) {
    RequestOptions options;
    try {
        if (const auto it = args.find("headers"); it != args.end() && it->is_object())
            for (const auto& [name, value] : it->items())
                options.headers.emplace_back(name, value.get<std::string>());
        // timeout is read as milliseconds and clamped to 1..3600 seconds before truncation: 2500
        // gives 2, and 200 gives 1.
        if (auto timeout = member<double>(args, "timeout"))
            options.timeout_seconds =
                static_cast<unsigned>(std::clamp(*timeout / 1000.0, 1.0, 3600.0));
        options.proxy = member<std::string>(args, "proxy");
        options.target = member<std::string>(args, "target");
        options.allow_downgrades = member<bool>(args, "allowDowngrades").value_or(false);
    } catch (const nlohmann::json::exception&) {
        return Error{"invalid updater options"};
    }
    // Headers are checked here, so a bad one fails before any thread starts.
    for (const auto& [name, value] : options.headers)
        if (auto bad = check_header(name, value))
            return *bad;
    return options;
}

nlohmann::json update_record(const Update& update) {
    return {{"version", update.version},
            {"currentVersion", update.current_version},
            {"body", update.notes ? nlohmann::json(*update.notes) : nlohmann::json(nullptr)},
            {"date", update.date ? nlohmann::json(*update.date) : nlohmann::json(nullptr)},
            {"downloadUrl", update.download_url},
            {"signature", update.signature},
            {"rawJson", update.raw}};
}

UpdaterPlugin::UpdaterPlugin(nlohmann::json config, ClientConfig client,
                             InstallTarget install_target)
    : config_(std::move(config)),
      state_(std::make_shared<State>(UpdateClient(std::move(client)), std::move(install_target))) {}

UpdaterPlugin::UpdaterPlugin(nlohmann::json config, std::string current_version)
    : UpdaterPlugin(
          config,
          updater_client_config(config, std::move(current_version), installed_bundle_kind()),
          running_target(installed_bundle_kind())) {}

shell::PermissionGroup UpdaterPlugin::permissions() const {
    return shell::command_group("updater", {commands.begin(), commands.end()},
                                {commands.begin(), commands.end()});
}

bool UpdaterPlugin::has_command(std::string_view command) const {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

void UpdaterPlugin::invoke(std::string_view command, const nlohmann::json& args,
                           const shell::CallerContext&, shell::CommandReply reply) {
    auto options = request_options(args);
    if (Error* error = std::get_if<Error>(&options)) {
        reply(shell::CommandError{error->message});
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        // A second command while one runs is refused at once rather than queued.
        if (state_->busy) {
            reply(shell::CommandError{"an update step is already running"});
            return;
        }
        state_->busy = true;
    }
    // Only here, on the event loop, before the worker reads the environment.
    if (command == "check")
        default_certificate_environment();

    // The reply lives in a shared_ptr so the worker can hand it on to the event-loop task that
    // finally calls it.
    auto shared_reply = std::make_shared<shell::CommandReply>(std::move(reply));
    std::thread([state = state_, command = std::string(command),
                 options = std::get<RequestOptions>(std::move(options)), shared_reply]() mutable {
        shell::CommandResult result = nlohmann::json(nullptr);
        auto fail = [&](Error error) { result = shell::CommandError{std::move(error.message)}; };

        auto download = [&]() -> bool {
            std::optional<Update> update;
            RequestOptions check_options;
            {
                std::lock_guard lock(state->mutex);
                update = state->update;
                // Prefers the options saved by the last check; the current call's options are used
                // only when none are saved.
                check_options = state->options.value_or(options);
            }
            if (!update) {
                fail(Error{"there is no update to download; check first"});
                return false;
            }
            std::uint64_t received = 0;
            std::optional<std::uint64_t> length;
            auto bytes = state->client.download(
                *update,
                [&](const DownloadEvent& event) {
                    // Only the started event carries a length; every event adds its chunk size to
                    // received, which is zero for started and finished.
                    if (event.kind == DownloadEvent::Kind::started)
                        length = event.content_length;
                    received += event.chunk_length;
                    tolvar_log_step("update download: %llu bytes",
                                    static_cast<unsigned long long>(received));
                },
                check_options);
            if (Error* error = std::get_if<Error>(&bytes)) {
                fail(std::move(*error));
                return false;
            }
            // The lock is taken only after the download, to store the bytes and the result.
            std::lock_guard lock(state->mutex);
            state->package = std::get<std::vector<std::uint8_t>>(std::move(bytes));
            result = nlohmann::json{
                {"contentLength", length ? nlohmann::json(*length) : nlohmann::json(nullptr)},
                {"received", received}};
            return true;
        };
        auto install = [&]() {
            std::vector<std::uint8_t> package;
            {
                std::lock_guard lock(state->mutex);
                package = state->package;
            }
            // An empty package means no successful download since the last check.
            if (package.empty())
                return fail(Error{"there is no downloaded update to install"});
            if (auto error = updater::install(package, state->install_target))
                return fail(std::move(*error));
            result = nlohmann::json(nullptr);
        };

        if (command == "check") {
            auto checked = state->client.check(options);
            if (Error* error = std::get_if<Error>(&checked)) {
                fail(std::move(*error));
            } else {
                auto& update = std::get<std::optional<Update>>(checked);
                std::lock_guard lock(state->mutex);
                // A check that finds no update stores nullopt, so a later download fails until a
                // check offers one.
                state->update = update;
                state->options = options;
                state->package.clear();
                result = update ? update_record(*update) : nlohmann::json(nullptr);
            }
        } else if (command == "download") {
            download();
        } else if (command == "install") {
            install();
        } else if (command == "download_and_install") {
            // install runs only when download succeeded, and its null result then replaces
            // download's record.
            if (download())
                install();
        }
        {
            // busy is cleared before the reply is posted, so a page may start the next command as
            // soon as it is answered.
            std::lock_guard lock(state->mutex);
            state->busy = false;
        }
        shell::post_to_event_loop([shared_reply, result = std::move(result)]() mutable {
            (*shared_reply)(std::move(result));
        });
    }).detach();
}

} // namespace tolvar::plugins
