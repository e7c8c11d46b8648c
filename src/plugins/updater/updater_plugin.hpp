#pragma once

#include "shell/plugin.hpp"

namespace tolvar::plugins {

// The update client, registered under its name with its configuration section. Its commands are
// not offered yet: pages are granted none, and the host never calls it.
class UpdaterPlugin final : public shell::Plugin {
  public:
    explicit UpdaterPlugin(nlohmann::json config) : config_(std::move(config)) {}

    std::string_view name() const override { return "updater"; }
    shell::PermissionGroup permissions() const override;
    bool has_command(std::string_view) const override { return false; }
    void invoke(std::string_view, const nlohmann::json&, const shell::CallerContext&,
                shell::CommandReply reply) override {
        reply(shell::CommandError{"command not found"});
    }
    const nlohmann::json& config() const { return config_; }

  private:
    nlohmann::json config_;
};

} // namespace tolvar::plugins
