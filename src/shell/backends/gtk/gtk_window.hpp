#pragma once

#include <gtk/gtk.h>

namespace tavro::shell::gtk {

// Tells the window manager which of maximise and minimise the window offers, and
// remembers it for the window's state queries.
void set_window_functions(GtkWindow* window, bool maximizable, bool minimizable);

}  // namespace tavro::shell::gtk
