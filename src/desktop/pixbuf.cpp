#include "desktop/pixbuf.h"

namespace zt::desktop {

glib::Ref<GdkPixbuf> pixbuf_from_png(std::string_view png) {
  if (png.empty()) return {};
  auto loader = glib::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // Closed in any case: a loader dropped unclosed warns.
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) return {};
  // The loader keeps its own reference to the image.
  return glib::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace zt::desktop
