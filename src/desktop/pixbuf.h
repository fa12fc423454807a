#pragma once
// PNG bytes to a pixbuf, for the tray's pixmaps and the settings window's icon.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string_view>

#include "common/glib.h"

namespace zt::desktop {

// The image, or an empty reference when the bytes are not a whole PNG.
glib::Ref<GdkPixbuf> pixbuf_from_png(std::string_view png);

}  // namespace zt::desktop
