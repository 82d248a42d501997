#pragma once
// The icon of a GTK window from the PNG images of its settings.

#include <gtk/gtk.h>

#include "kest_shell/context.hpp"

namespace kest_shell::gtk {

// Gives `window` every image of `images` that decodes as PNG as its icon list (the window
// manager picks a size); an image that does not decode is left out with a GLib warning.
void set_window_icon(GtkWindow* window, const PageTable& images);

}  // namespace kest_shell::gtk
