/*
 * Wires the updater and notification plugins and the setup hook into a shell builder, then runs it
 * with the given record. The process always ends here: a successful run exits with success, and a
 * failed one stops with the status message.
 */
#include "lib/run.hpp"

#include "common/fatal.hpp"
#include "lib/program_config.hpp"
#include "lib/setup.hpp"
#include "plugins/notification/notification_plugin.hpp"
#include "plugins/updater/updater_plugin.hpp"
#include "shell/builder.hpp"

#include <cstdlib>

namespace tolvar {

void run() {
    run_with(program_config());
}

void run_with(shell::AppConfig config) {
    shell::Builder builder;
    // The updater's settings are read from the record's plugin map before the record is moved into
    // run.
    builder.plugin(
        std::make_unique<plugins::UpdaterPlugin>(config.plugins["updater"], config.version));
    builder.plugin(std::make_unique<plugins::NotificationPlugin>(config.product_name,
                                                                 /*host_is_windows=*/false));
    builder.setup(setup);
    if (shell::Status status = builder.run(std::move(config)); !status)
        fatal_stop("error while running Tolvar Dize: " + status.message());
    std::exit(EXIT_SUCCESS);
}

} // namespace tolvar
