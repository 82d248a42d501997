#include "window_icon.hpp"

#include <gtk/gtk.h>

#include <span>

#include "kest_launcher_core/log.hpp"
#include "kest_shell/shell.hpp"

namespace kest_launcher_lib {

// Defined by the generated table of the files in "icons/".
std::span<const kest_shell::PageFile> window_icon_files();

namespace {

// The images a window manager chooses from, smallest first.
constexpr const char* IMAGES[] = {"/32x32.png", "/128x128.png", "/128x128@2x.png"};

GdkPixbuf* decode_png(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

void use_window_icon() {
  const kest_shell::PageTable icons(window_icon_files());
  GList* list = nullptr;
  for (const char* path : IMAGES) {
    auto image = icons.serve(path);
    GdkPixbuf* pixbuf = image ? decode_png(image->body) : nullptr;
    if (pixbuf == nullptr) {
      kest_launcher_core::logger("kest_launcher_lib")->warn("window icon {} is unusable", path);
      continue;
    }
    list = g_list_append(list, pixbuf);
  }
  // GTK keeps its own references; this only records the list for the windows to come.
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace kest_launcher_lib
