// The real program, with a hostile test page in place of the embedded web
// client and a page policy that lets frames load: every service, command and
// the GTK backend as shipped.
//
//   trust_program <port>   the port of the test's local HTTP server
#include <string>

#include "build_settings.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "manifest/app_manifest.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "tavro_assets_trust_client.hpp"

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "0";
  tavro::app::run_with(
      tavro::shell::gtk::make_gtk_backend(),
      [port](const tavro::manifest::AssetIndex&) {
        auto m = tavro::manifest::create_app_manifest(
            tavro::manifest::AssetIndex(&tavro::manifest::tavro_assets_trust_client));
        for (auto& w : m.config.windows)
          w.url = "index.html?port=" + port +
                  "&vendor=" + std::string(tavro::settings::kContentVendorDomain);
        m.config.security.content_security_policy =
            "default-src 'self'; script-src 'self'; frame-src 'self' blob: http://127.0.0.1:" +
            port;
        return m;
      },
      tavro::app::setup_app);
}
