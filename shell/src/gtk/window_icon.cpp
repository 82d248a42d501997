#include "window_icon.hpp"

#include <string>
#include <vector>

#include "ref.hpp"

namespace kest_shell::gtk {

namespace {

ObjectRef<GdkPixbuf> decode_png(const std::vector<std::uint8_t>& bytes) {
  ObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return {};
  // The loader's own image: it goes with the loader unless shared.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf != nullptr ? share(pixbuf) : ObjectRef<GdkPixbuf>{};
}

gint narrower_first(gconstpointer a, gconstpointer b) {
  return gdk_pixbuf_get_width(GDK_PIXBUF(const_cast<gpointer>(a))) -
         gdk_pixbuf_get_width(GDK_PIXBUF(const_cast<gpointer>(b)));
}

}  // namespace

void set_window_icon(GtkWindow* window, const PageTable& images) {
  GList* list = nullptr;
  for (const PageFile& file : images.files()) {
    auto image = images.serve(file.path);
    ObjectRef<GdkPixbuf> pixbuf = image ? decode_png(image->body) : ObjectRef<GdkPixbuf>{};
    if (!pixbuf) {
      g_warning("window icon %s is unusable", std::string(file.path).c_str());
      continue;
    }
    // The list holds the reference from here on, and drops it when it is freed.
    list = g_list_append(list, pixbuf.release());
  }
  // Smallest first: the window's icon property holds as many images as fit, in list order.
  list = g_list_sort(list, narrower_first);
  // The window keeps its own references.
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace kest_shell::gtk
