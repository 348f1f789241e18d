// The real program, with a test web client in place of the embedded one: every
// service, command, thread and the GTK backend as shipped.
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "tavro_assets_late_client.hpp"

int main() {
  tavro::app::run_with(
      tavro::shell::gtk::make_gtk_backend(),
      [](const tavro::manifest::AssetIndex&) {
        return tavro::manifest::create_app_manifest(
            tavro::manifest::AssetIndex(&tavro::manifest::tavro_assets_late_client));
      },
      tavro::app::setup_app);
}
