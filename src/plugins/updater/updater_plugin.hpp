#pragma once

#include "plugins/updater/installer.hpp"
#include "plugins/updater/update_client.hpp"
#include "shell/plugin.hpp"

#include <memory>

namespace tolvar::plugins {

// The update client, registered under its name with its configuration section (`endpoints`,
// `pubkey`, `active`, `dialog`). Its four commands run only where a capability grants them; the
// program grants none and never calls them itself. Work runs on a thread of its own and answers
// on the event loop.
class UpdaterPlugin final : public shell::Plugin {
  public:
    UpdaterPlugin(nlohmann::json config, updater::ClientConfig client,
                  updater::InstallTarget install_target);
    // This copy: the kind written at packaging time and the running environment.
    UpdaterPlugin(nlohmann::json config, std::string current_version);

    std::string_view name() const override { return "updater"; }
    shell::PermissionGroup permissions() const override;
    bool has_command(std::string_view command) const override;
    void invoke(std::string_view command, const nlohmann::json& args,
                const shell::CallerContext& caller, shell::CommandReply reply) override;
    const nlohmann::json& config() const { return config_; }

    struct State;

  private:
    nlohmann::json config_;
    std::shared_ptr<State> state_;
};

// The client's configuration from the plugin's section.
updater::ClientConfig updater_client_config(const nlohmann::json& section,
                                            std::string current_version, updater::BundleKind kind);
// A page's options of `check` and `download`; an error for malformed ones.
updater::Result<updater::RequestOptions> request_options(const nlohmann::json& args);
// The update record a page receives.
nlohmann::json update_record(const updater::Update& update);

} // namespace tolvar::plugins
