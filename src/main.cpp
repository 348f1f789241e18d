// Process entry of the desktop client; everything happens in run().
#include "lib/run.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"

int main() { tavro::app::run(tavro::shell::gtk::make_gtk_backend()); }
