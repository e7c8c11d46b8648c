#include "lib/run.hpp"

#include "lib/app_config.hpp"
#include "lib/setup.hpp"
#include "plugins/notification/notification_plugin.hpp"
#include "plugins/updater/updater_plugin.hpp"
#include "shell/builder.hpp"
#include "shell/fatal.hpp"

#include <cstdlib>

namespace tolvar {

void run() {
    shell::AppConfig config = app_config();
    shell::Builder builder;
    builder.plugin(std::make_unique<plugins::UpdaterPlugin>(config.plugins["updater"]));
    builder.plugin(std::make_unique<plugins::NotificationPlugin>(config.product_name,
                                                                 /*host_is_windows=*/false));
    builder.setup(setup);
    if (shell::Status status = builder.run(std::move(config)); !status)
        shell::fatal_stop("error while running Tolvar Dize: " + status.message());
    std::exit(EXIT_SUCCESS);
}

} // namespace tolvar
